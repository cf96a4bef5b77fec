// SPDX-License-Identifier: MIT
// What Home Assistant and event consumers hear instead of every frame: per
// label whether it is detected (on at once, off after clear_delay without
// it), how many the latest frame holds, new/end events, and a classifier's
// best class. Fed once per result on the stage's thread; read by the
// publisher thread. Not locked itself: mqtt.cpp guards the one instance.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "result_document.h"

struct mqtt_label_track_t {
    bool on = false;          // detected, or gone for less than clear_delay
    int count = 0;            // in the latest frame
    int64_t start_ms = 0;     // wall clock of the frame that turned it on
    int64_t last_seen_ms = 0; // wall clock of the latest frame holding it
    std::chrono::steady_clock::time_point last_seen{};
    int best_raw = 0;         // best score (0..255) since it turned on
};

// A classifier's best class of the latest frame (-1: none yet).
struct mqtt_best_class_t {
    int cls = -1;
    int raw = 0;
};

class mqtt_tracker_t {
  public:
    using clock = std::chrono::steady_clock;
    static constexpr size_t kMaxEvents = 64;  // waiting for the publisher; the oldest go first

    // Forgets the labels (a new run) and takes the delay to use; events not
    // yet taken stay.
    void reset(double clear_delay_s);
    void set_clear_delay(double clear_delay_s) { clear_delay_ = std::chrono::duration<double>(clear_delay_s); }
    // One published result. Allocates only when a label appears or ends
    // (its event) or a class beyond the known ones shows up.
    void frame(const result_published_t &r, const std::vector<std::string> &labels, clock::time_point now);
    // Ends the labels gone for clear_delay; called by frame() and by the
    // publisher's tick (when frames stop coming).
    void expire(clock::time_point now, const std::vector<std::string> &labels);
    // The program stopped: every label still on ends now.
    void end_all(int64_t wall_ms, const std::vector<std::string> &labels);

    // 0 none yet this run, 1 detector, 2 classifier.
    int kind() const { return kind_; }
    const std::vector<mqtt_label_track_t> &labels() const { return tracks_; }
    mqtt_best_class_t best() const { return best_; }
    // Raised whenever the set of labels that are on changes.
    uint64_t scene_generation() const { return generation_; }
    // Raised whenever anything the publisher sends changed.
    uint64_t change_generation() const { return changes_; }
    // Takes the waiting events (JSON texts, oldest first).
    void take_events(std::deque<std::string> *out);
    uint64_t events_dropped() const { return events_dropped_; }

  private:
    void push_event(std::string json);
    void end_label(size_t i, const std::vector<std::string> &labels);

    std::chrono::duration<double> clear_delay_{2.0};
    int kind_ = 0;
    std::vector<mqtt_label_track_t> tracks_;
    std::vector<int> frame_count_;  // scratch, per class
    std::vector<int> frame_best_;   // scratch: index of the best detection per class, -1 none
    mqtt_best_class_t best_;
    uint64_t generation_ = 0;
    uint64_t changes_ = 0;
    std::deque<std::string> events_;
    uint64_t events_dropped_ = 0;
};

// The label of class i as results show it (its index when unnamed).
std::string mqtt_label_name(const std::vector<std::string> &labels, int cls);
