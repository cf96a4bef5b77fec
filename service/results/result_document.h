// SPDX-License-Identifier: MIT
// The self-describing result document: one JSON object for the latest
// result, with the program's state, the model kind, the frame count, the
// result's wall-clock time, the frame rate, the detections or class scores
// with their labels, and the reason of a failed start or frame.
//
// The program thread and the stages record into it; readers take a copy as
// JSON text. Everything is guarded by json_mtx, so the detections or scores
// always match json_result (/api/json) of the same frame. None of these
// functions waits for anything but that lock, and none may be called while
// holding it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "detect_result.h"

// The document as compact JSON text (UTF-8; invalid bytes of a label are
// replaced). Keys, always present: "state" ("running", "stopped" or
// "failed", from the run flag), "model" ("detector", "classifier" or null
// before a model file was chosen), "frame" (results published since the
// program started), "time_ms" (wall-clock milliseconds of the latest result,
// null before the first), "fps" (the latest frame rate, one decimal).
// While running, "detections" (a detector) or "scores" (a classifier):
//   {"label","class","score" (0..1, two decimals),"score_raw" (0..255),"box":[l,t,r,b]}
//   {"label","class","score","score_raw"}
// in the order of /api/json. "error" only when the run recorded one.
// Callable from any thread.
std::string result_document_json();
// The same text, shared and never changed: a reader that only sends it
// takes no copy.
std::shared_ptr<const std::string> result_document_text();

// The controller, before a program starts and after it stopped: forget the
// previous run.
void result_document_reset();
// The program thread, once the model file is chosen (model_type's values:
// 2 detector, else classifier).
void result_document_set_model(int model_type);
// The program thread, once the label list is read; index i is class i.
// Trailing carriage returns and blanks are left out of the labels.
void result_document_set_labels(const std::vector<std::string> &labels);
// A failed start or frame: the message of its log line (a trailing newline
// is dropped). The last one recorded in a run is kept.
void result_document_set_error(const std::string &message);
// The program thread, once per frame: the frame rate it printed.
void result_document_set_fps(float fps);

// The stages: replace json_result with text and record the same frame's
// detections or scores, in one critical section. Counts the frame and
// stamps its wall-clock time; then, without json_mtx held, tells every
// listener (see below), in the order they were added.
void result_document_publish_detections(std::string text, const std::vector<__detect_result_t> &detections);
void result_document_publish_scores(std::string text, const std::vector<uint8_t> &scores);

// What the loaded model is, shown as "model_info" from set-up until the
// next reset: {"form": "detector"|"classifier", "input": [W, H], "classes":
// C, "labels": the label count, "npu_ms": the last frame's NPU run time in
// ms (null before the first)}.
void result_document_set_model_info(const char *form, uint32_t width, uint32_t height, uint32_t classes,
                                    int labels);
// A problem that does not stop the program (a label list that does not fit
// the model), shown as "warning".
void result_document_set_warning(const std::string &message);
// The frame loop: a camera frame came (while running, "frame_age_ms" says
// how long ago the last one came, or the program started when none has)
// and the NPU run time of that frame.
void result_document_note_frame();
void result_document_set_npu_ms(float ms);

// ---- the outputs that hear of each published result ----
//
// An output (MQTT, RTSP, ...) adds a listener once, from main() before the
// program can run; there is no removal. Each listener is called on the
// stage's thread, without json_mtx held, once per published result, and
// must not wait (hand slow work to a thread of its own). What it receives
// is valid during the call only; copy what it keeps.

struct result_published_t {
    uint64_t key = 0;        // 64-bit FNV-1a of the /api/json text: equal texts, equal keys
    uint64_t frame = 0;      // the document's "frame"
    int64_t time_ms = 0;     // the document's "time_ms"
    bool detector = false;   // detections (true) or scores (false)
    const std::vector<__detect_result_t> *detections = nullptr;  // a detector's, else null
    const std::vector<uint8_t> *scores = nullptr;                // a classifier's, else null
    // The result document's text (result_document_json), built the first
    // time a listener asks and shared by the later ones of the same result;
    // a listener that never asks costs no JSON at all.
    const std::string &document() const;
    mutable bool built = false;
    mutable std::string text;
};

using result_listener_fn = void (*)(const result_published_t &result, void *context);
constexpr int kMaxResultListeners = 8;
// Adds a listener: true, or false when kMaxResultListeners are already set.
bool result_document_add_listener(result_listener_fn listener, void *context);
