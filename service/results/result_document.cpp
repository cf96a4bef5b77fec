// SPDX-License-Identifier: MIT
#include "result_document.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "globals.h"

namespace {

constexpr int kDetectorModelType = kModelTypeDetector;
constexpr double kScoreMax = 255.0;

enum class model_kind { none, detector, classifier };

// What the document holds between frames. The result lists keep their
// capacity from frame to frame, so a stage's record allocates nothing once
// the run is under way. Guarded by json_mtx.
struct result_record {
    model_kind model = model_kind::none;
    std::vector<std::string> labels;
    uint64_t frame = 0;
    int64_t time_ms = -1;  // -1: no result yet
    float fps = 0.0f;
    std::vector<__detect_result_t> detections;
    std::vector<uint8_t> scores;
    std::string error;
    // The loaded model and the camera's liveness (result_document.h).
    std::string info_form;  // empty: no model_info
    uint32_t info_width = 0, info_height = 0, info_classes = 0;
    int info_labels = 0;
    float npu_ms = -1.0f;
    std::string warning;
    int64_t started_mono_ms = 0, frame_mono_ms = -1;
};

result_record result_doc;

int64_t monotonic_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
// The document's text, built once per change of the record (or of the run
// flag it shows) by the first reader after it, not for every request.
// Guarded by json_mtx, beside json_result.
struct document_text_t {
    // Replaced whole, never changed in place: a reader keeps the text it
    // took while a newer one is built (a 1000-class document is 85 KB, and
    // a copy under json_mtx per request held every other reader up).
    std::shared_ptr<const std::string> text = std::make_shared<const std::string>();
    bool stale = true;
    int run_flag = 0;  // the run flag the text shows
    int64_t built_mono_ms = 0;  // when it was built: a running program's text shows the frame's age
};
document_text_t doc_text;
constexpr int64_t kFrameAgeStepMs = 250;

int64_t wall_clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// round(v * 10^digits) / 10^digits: the figure a person reads, and what
// JSON shows with no long tail of digits.
double rounded(double v, int digits) {
    const double scale = std::pow(10.0, digits);
    return std::round(v * scale) / scale;
}

std::string label_of(const result_record &r, int32_t class_id) {
    if (class_id >= 0 && static_cast<size_t>(class_id) < r.labels.size() && !r.labels[class_id].empty())
        return r.labels[class_id];
    return std::to_string(class_id);
}

nlohmann::ordered_json scored(const result_record &r, int32_t class_id, int32_t raw) {
    return {{"label", label_of(r, class_id)},
            {"class", class_id},
            {"score", rounded(raw / kScoreMax, 2)},
            {"score_raw", raw}};
}

const char *state_name(int run_flag) {
    if (run_flag == 1) return "running";
    if (run_flag < 0) return "failed";
    return "stopped";
}

nlohmann::ordered_json model_name(model_kind m) {
    if (m == model_kind::detector) return "detector";
    if (m == model_kind::classifier) return "classifier";
    return nullptr;
}

// The document of a record, under json_mtx.
nlohmann::ordered_json document_of(const result_record &r, int run_flag) {
    nlohmann::ordered_json doc = {{"state", state_name(run_flag)},
                          {"model", model_name(r.model)},
                          {"frame", r.frame},
                          {"time_ms", r.time_ms < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.time_ms)},
                          {"fps", rounded(r.fps, 1)}};
    if (run_flag == 1 && r.model == model_kind::detector) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const __detect_result_t &d : r.detections) {
            nlohmann::ordered_json item = scored(r, d.class_id, d.score);
            item["box"] = {d.left, d.top, d.right, d.bottom};
            list.push_back(std::move(item));
        }
        doc["detections"] = std::move(list);
    } else if (run_flag == 1 && r.model == model_kind::classifier) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (size_t i = 0; i < r.scores.size(); ++i) list.push_back(scored(r, static_cast<int32_t>(i), r.scores[i]));
        doc["scores"] = std::move(list);
    }
    if (!r.info_form.empty())
        doc["model_info"] = {{"form", r.info_form},
                             {"input", {r.info_width, r.info_height}},
                             {"classes", r.info_classes},
                             {"labels", r.info_labels},
                             {"npu_ms", r.npu_ms < 0 ? nlohmann::ordered_json(nullptr)
                                                     : nlohmann::ordered_json(rounded(r.npu_ms, 1))}};
    if (run_flag == 1)
        doc["frame_age_ms"] = monotonic_ms() - (r.frame_mono_ms >= 0 ? r.frame_mono_ms : r.started_mono_ms);
    if (!r.warning.empty()) doc["warning"] = r.warning;
    if (!r.error.empty()) doc["error"] = r.error;
    return doc;
}

std::string without_trailing(std::string text, const char *chars) {
    const size_t end = text.find_last_not_of(chars);
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

// Added at start-up, read by every stage: a slot is filled before the
// count that makes it visible is raised (release), so a stage sees only
// whole entries.
struct listener_slot_t {
    result_listener_fn fn = nullptr;
    void *context = nullptr;
};
listener_slot_t result_listeners[kMaxResultListeners];
std::atomic<int> result_listener_count{0};
std::mutex result_listener_add_mtx;  // one adder at a time

uint64_t result_key(const std::string &json_text) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : json_text) h = (h ^ c) * 1099511628211ull;
    return h;
}

}  // namespace

std::string result_document_json() { return *result_document_text(); }

std::shared_ptr<const std::string> result_document_text() {
    std::lock_guard<std::mutex> lock(json_mtx);
    const int run_flag = yolov5_thread_run.load();
    // While the program runs, "frame_age_ms" grows without any change of
    // the record (a camera that delivers nothing): the text is at most
    // kFrameAgeStepMs old.
    const int64_t now = run_flag == 1 ? monotonic_ms() : 0;
    if (doc_text.stale || doc_text.run_flag != run_flag ||
        (run_flag == 1 && now - doc_text.built_mono_ms >= kFrameAgeStepMs)) {
        // Labels are the user's bytes: anything that is not UTF-8 is replaced
        // rather than refused.
        doc_text.text = std::make_shared<const std::string>(
            document_of(result_doc, run_flag).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        doc_text.run_flag = run_flag;
        doc_text.built_mono_ms = now;
        doc_text.stale = false;
    }
    return doc_text.text;
}

void result_document_reset() {
    std::lock_guard<std::mutex> lock(json_mtx);
    doc_text.stale = true;
    result_record &r = result_doc;
    r.model = model_kind::none;
    r.labels.clear();
    r.frame = 0;
    r.time_ms = -1;
    r.fps = 0.0f;
    r.detections.clear();
    r.scores.clear();
    r.error.clear();
    r.info_form.clear();
    r.npu_ms = -1.0f;
    r.warning.clear();
    r.started_mono_ms = monotonic_ms();
    r.frame_mono_ms = -1;
}

void result_document_set_model(int model_type) {
    std::lock_guard<std::mutex> lock(json_mtx);
    doc_text.stale = true;
    result_doc.model = model_type == kDetectorModelType ? model_kind::detector : model_kind::classifier;
}

void result_document_set_labels(const std::vector<std::string> &labels) {
    std::vector<std::string> trimmed;
    trimmed.reserve(labels.size());
    for (const std::string &l : labels) trimmed.push_back(without_trailing(l, "\r\n \t"));
    std::lock_guard<std::mutex> lock(json_mtx);
    doc_text.stale = true;
    result_doc.labels.swap(trimmed);
}

void result_document_set_error(const std::string &message) {
    std::string text = without_trailing(message, "\r\n");
    std::lock_guard<std::mutex> lock(json_mtx);
    doc_text.stale = true;
    result_doc.error.swap(text);
}

void result_document_set_fps(float fps) {
    std::lock_guard<std::mutex> lock(json_mtx);
    doc_text.stale = true;
    result_doc.fps = fps;
}

namespace {

void tell_listeners(uint64_t key, bool detector, const std::vector<__detect_result_t> *detections,
                    const std::vector<uint8_t> *scores, uint64_t frame, int64_t time_ms) {
    const int n = result_listener_count.load(std::memory_order_acquire);
    if (n == 0) return;
    result_published_t r;
    r.key = key;
    r.frame = frame;
    r.time_ms = time_ms;
    r.detector = detector;
    r.detections = detections;
    r.scores = scores;
    for (int i = 0; i < n; ++i) result_listeners[i].fn(r, result_listeners[i].context);
}

}  // namespace

const std::string &result_published_t::document() const {
    if (!built) {
        text = result_document_json();
        built = true;
    }
    return text;
}

bool result_document_add_listener(result_listener_fn listener, void *context) {
    std::lock_guard<std::mutex> lock(result_listener_add_mtx);
    const int n = result_listener_count.load(std::memory_order_relaxed);
    if (n >= kMaxResultListeners || !listener) return false;
    result_listeners[n] = {listener, context};
    result_listener_count.store(n + 1, std::memory_order_release);
    return true;
}

void result_document_set_model_info(const char *form, uint32_t width, uint32_t height, uint32_t classes,
                                    int labels) {
    std::lock_guard<std::mutex> lock(json_mtx);
    result_record &r = result_doc;
    r.info_form = form;
    r.info_width = width, r.info_height = height, r.info_classes = classes, r.info_labels = labels;
    doc_text.stale = true;
}

void result_document_set_warning(const std::string &message) {
    std::string text = without_trailing(message, "\r\n");
    std::lock_guard<std::mutex> lock(json_mtx);
    result_doc.warning.swap(text);
    doc_text.stale = true;
}

void result_document_note_frame() {
    const int64_t now = monotonic_ms();
    std::lock_guard<std::mutex> lock(json_mtx);
    result_doc.frame_mono_ms = now;
    doc_text.stale = true;
}

void result_document_set_npu_ms(float ms) {
    std::lock_guard<std::mutex> lock(json_mtx);
    result_doc.npu_ms = ms;
    doc_text.stale = true;
}

void result_document_publish_detections(std::string text, const std::vector<__detect_result_t> &detections) {
    const int64_t now = wall_clock_ms();
    const bool listened = result_listener_count.load(std::memory_order_acquire) > 0;
    const uint64_t key = listened ? result_key(text) : 0;
    uint64_t frame;
    {
        std::lock_guard<std::mutex> lock(json_mtx);
        doc_text.stale = true;
        json_result.swap(text);
        result_doc.detections.assign(detections.begin(), detections.end());
        frame = ++result_doc.frame;
        result_doc.time_ms = now;
    }
    if (listened) tell_listeners(key, true, &detections, nullptr, frame, now);
}

void result_document_publish_scores(std::string text, const std::vector<uint8_t> &scores) {
    const int64_t now = wall_clock_ms();
    const bool listened = result_listener_count.load(std::memory_order_acquire) > 0;
    const uint64_t key = listened ? result_key(text) : 0;
    uint64_t frame;
    {
        std::lock_guard<std::mutex> lock(json_mtx);
        doc_text.stale = true;
        json_result.swap(text);
        result_doc.scores.assign(scores.begin(), scores.end());
        frame = ++result_doc.frame;
        result_doc.time_ms = now;
    }
    if (listened) tell_listeners(key, false, nullptr, &scores, frame, now);
}
