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
// The frame rate last recorded (0 before the first frame).
float result_document_fps();

// The stages: replace json_result with text and record the same frame's
// detections or scores, in one critical section. Counts the frame and
// stamps its wall-clock time; then, without json_mtx held, tells the
// listener (if any) with the key of the text.
void result_document_publish_detections(std::string text, const std::vector<__detect_result_t> &detections);
void result_document_publish_scores(std::string text, const std::vector<uint8_t> &scores);

// Who hears of each published result: a module above the stages (the MQTT
// output) gives its function once at start-up. It is called on the stage's
// thread, without json_mtx held, with the key of the result's /api/json
// text (a 64-bit FNV-1a hash: equal texts, equal keys), and must not wait.
// None: nothing is called and no key is computed.
using result_listener_fn = void (*)(uint64_t result_key);
void result_document_set_listener(result_listener_fn listener);
