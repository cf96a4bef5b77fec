// SPDX-License-Identifier: MIT
#include "mqtt_tracker.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace {

// Turns per-frame results into label states and "new"/"end" events. frame() tallies the classes of
// one result, updates the track of each class seen, then lets expire() end those absent for the
// clear delay; expire() can also run between frames. Events wait as JSON text in a bounded queue
// until take_events() collects them. Two counters tell readers what moved: generation_ when a
// label goes on or off, changes_ also when a count or the best class does.
constexpr double kScoreMax = 255.0;

// Scales 0..255 to 0..1 with two decimals: 200 / 255 = 0.784 becomes 0.78.
double score_of(int raw) { return std::round(raw / kScoreMax * 100.0) / 100.0; }

}  // namespace

std::string mqtt_label_name(const std::vector<std::string> &labels, int cls) {
    // A class without a name, past the list or with an empty entry, is shown by its number, so 7
    // becomes "7".
    if (cls >= 0 && static_cast<size_t>(cls) < labels.size() && !labels[cls].empty()) return labels[cls];
    return std::to_string(cls);
}

// Starts a new run. Waiting events and the drop count outlive it, and both counters go on from
// their old values plus one, so a reader comparing them sees a change. Tracks that are on are
// forgotten without an "end" event; call end_all first when those are wanted.
void mqtt_tracker_t::reset(double clear_delay_s) {
    std::deque<std::string> events;
    events.swap(events_);
    const uint64_t dropped = events_dropped_, generation = generation_, changes = changes_;
    *this = mqtt_tracker_t{};
    events_.swap(events);
    events_dropped_ = dropped;
    generation_ = generation + 1;
    changes_ = changes + 1;
    set_clear_delay(clear_delay_s);
}

void mqtt_tracker_t::push_event(std::string json) {
    if (events_.size() >= kMaxEvents) {
        events_.pop_front();
        ++events_dropped_;
    }
    events_.push_back(std::move(json));
}

// Closes one appearance. end_ms is when the label was last seen, not when the delay ran out: last
// seen at 900 with a delay of 1000, it ends at 1900 but reports 900.
void mqtt_tracker_t::end_label(size_t i, const std::vector<std::string> &labels) {
    mqtt_label_track_t &t = tracks_[i];
    t.on = false;
    t.count = 0;
    ++generation_;
    ++changes_;
    nlohmann::ordered_json e = {{"type", "end"},
                                {"label", mqtt_label_name(labels, static_cast<int>(i))},
                                {"class", i},
                                {"start_ms", t.start_ms},
                                {"end_ms", t.last_seen_ms},
                                {"best_score", score_of(t.best_raw)}};
    // The replace handler swaps invalid UTF-8 in a label name for a replacement character; the
    // default handler would throw.
    push_event(e.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void mqtt_tracker_t::frame(const result_published_t &r, const std::vector<std::string> &labels,
                           clock::time_point now) {
    // A class beyond the known ones grows the lists (rare: once per class).
    size_t classes = 0;
    if (r.detector && r.detections) {
        kind_ = 1;
        for (const __detect_result_t &d : *r.detections)
            if (d.class_id >= 0) classes = std::max(classes, static_cast<size_t>(d.class_id) + 1);
    } else if (r.scores) {
        kind_ = 2;
        classes = r.scores->size();
    }
    // The lists only grow during a run and stay the same length, because the loops below index all
    // three by class. A frame with classes 0 and 4 needs five entries.
    if (classes > tracks_.size()) {
        tracks_.resize(classes);
        frame_count_.resize(classes);
        frame_best_.resize(classes);
    }
    std::fill(frame_count_.begin(), frame_count_.end(), 0);
    // -1 marks a class not seen in this frame. Otherwise the entry is an index into the detections
    // for a detector, or the class itself for a classifier.
    std::fill(frame_best_.begin(), frame_best_.end(), -1);

    if (kind_ == 1) {
        const std::vector<__detect_result_t> &ds = *r.detections;
        for (size_t k = 0; k < ds.size(); ++k) {
            const int c = ds[k].class_id;
            // Negative class ids were left out of the sizing above and must not be used as an
            // index.
            if (c < 0) continue;
            ++frame_count_[c];
            if (frame_best_[c] < 0 || ds[k].score > ds[frame_best_[c]].score) frame_best_[c] = static_cast<int>(k);
        }
    } else if (kind_ == 2 && !r.scores->empty()) {
        const std::vector<uint8_t> &s = *r.scores;
        int best = 0;
        // The strict comparison keeps the lowest class on a tie. Only this winner counts as seen,
        // so a classifier has one label per frame, and the former best stays on until its delay
        // passes.
        for (size_t k = 1; k < s.size(); ++k)
            if (s[k] > s[best]) best = static_cast<int>(k);
        frame_count_[best] = 1;
        frame_best_[best] = best;
        // Compared before best_ is overwritten; an equal class and score is no change.
        if (best != best_.cls || s[best] != best_.raw) ++changes_;
        best_ = {best, s[best]};
    }

    for (size_t c = 0; c < tracks_.size(); ++c) {
        mqtt_label_track_t &t = tracks_[c];
        if (frame_count_[c] == 0) continue;
        const int raw = kind_ == 1 ? (*r.detections)[frame_best_[c]].score : (*r.scores)[c];
        if (!t.on) {
            t.on = true;
            t.start_ms = r.time_ms;
            // Starts the best score afresh, so a peak from an earlier appearance does not leak
            // into this one.
            t.best_raw = raw;
            ++generation_;
            ++changes_;
            nlohmann::ordered_json e = {{"type", "new"},
                                        {"label", mqtt_label_name(labels, static_cast<int>(c))},
                                        {"class", c},
                                        {"score", score_of(raw)}};
            if (kind_ == 1) {
                const __detect_result_t &d = (*r.detections)[frame_best_[c]];
                e["box"] = {d.left, d.top, d.right, d.bottom};
            }
            e["start_ms"] = r.time_ms;
            push_event(e.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        }
        if (raw > t.best_raw) t.best_raw = raw;
        if (t.count != frame_count_[c]) ++changes_;
        t.count = frame_count_[c];
        // now measures the clear delay, while the result's own time goes into the events.
        t.last_seen = now;
        t.last_seen_ms = r.time_ms;
    }
    // A detector's count follows the frame: a label it does not hold counts
    // 0 (while it stays on until clear_delay passes).
    if (kind_ == 1) {
        // The loop above skips absent classes, so their counts are cleared here.
        for (size_t c = 0; c < tracks_.size(); ++c) {
            if (frame_count_[c] == 0 && tracks_[c].count != 0) {
                tracks_[c].count = 0;
                ++changes_;
            }
        }
    }
    // Runs last, so a label seen in this frame has its last_seen renewed and is not ended, and a
    // "new" event comes before the "end" of the label it replaces.
    expire(now, labels);
}

void mqtt_tracker_t::expire(clock::time_point now, const std::vector<std::string> &labels) {
    for (size_t c = 0; c < tracks_.size(); ++c) {
        // A label ends at exactly the delay, not only after it.
        if (tracks_[c].on && now - tracks_[c].last_seen >= clear_delay_) end_label(c, labels);
    }
}

void mqtt_tracker_t::end_all(int64_t wall_ms, const std::vector<std::string> &labels) {
    for (size_t c = 0; c < tracks_.size(); ++c) {
        // Skipping labels that are off makes a second call add no events.
        if (!tracks_[c].on) continue;
        if (tracks_[c].last_seen_ms == 0) tracks_[c].last_seen_ms = wall_ms;
        end_label(c, labels);
    }
}

// Appends in order to what *out already holds; a null out throws the waiting events away.
void mqtt_tracker_t::take_events(std::deque<std::string> *out) {
    while (!events_.empty()) {
        if (out) out->push_back(std::move(events_.front()));
        events_.pop_front();
    }
}
