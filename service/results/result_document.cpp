#include "result_document.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "globals.h"

namespace {

constexpr int kDetectorModelType = 2;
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
};

result_record result_doc;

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
    if (!r.error.empty()) doc["error"] = r.error;
    return doc;
}

std::string without_trailing(std::string text, const char *chars) {
    const size_t end = text.find_last_not_of(chars);
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

// Set once at start-up, read by every stage: atomic, so that a listener set
// while a stage runs is seen whole.
std::atomic<result_listener_fn> result_listener{nullptr};

uint64_t result_key(const std::string &json_text) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : json_text) h = (h ^ c) * 1099511628211ull;
    return h;
}

}  // namespace

std::string result_document_json() {
    nlohmann::ordered_json doc;
    {
        std::lock_guard<std::mutex> lock(json_mtx);
        doc = document_of(result_doc, yolov5_thread_run.load());
    }
    // Labels are the user's bytes: anything that is not UTF-8 is replaced
    // rather than refused.
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void result_document_reset() {
    std::lock_guard<std::mutex> lock(json_mtx);
    result_record &r = result_doc;
    r.model = model_kind::none;
    r.labels.clear();
    r.frame = 0;
    r.time_ms = -1;
    r.fps = 0.0f;
    r.detections.clear();
    r.scores.clear();
    r.error.clear();
}

void result_document_set_model(int model_type) {
    std::lock_guard<std::mutex> lock(json_mtx);
    result_doc.model = model_type == kDetectorModelType ? model_kind::detector : model_kind::classifier;
}

void result_document_set_labels(const std::vector<std::string> &labels) {
    std::vector<std::string> trimmed;
    trimmed.reserve(labels.size());
    for (const std::string &l : labels) trimmed.push_back(without_trailing(l, "\r\n \t"));
    std::lock_guard<std::mutex> lock(json_mtx);
    result_doc.labels.swap(trimmed);
}

void result_document_set_error(const std::string &message) {
    std::string text = without_trailing(message, "\r\n");
    std::lock_guard<std::mutex> lock(json_mtx);
    result_doc.error.swap(text);
}

void result_document_set_fps(float fps) {
    std::lock_guard<std::mutex> lock(json_mtx);
    result_doc.fps = fps;
}

float result_document_fps() {
    std::lock_guard<std::mutex> lock(json_mtx);
    return result_doc.fps;
}

void result_document_publish_detections(std::string text, const std::vector<__detect_result_t> &detections) {
    const int64_t now = wall_clock_ms();
    const result_listener_fn listener = result_listener.load();
    const uint64_t key = listener ? result_key(text) : 0;
    {
        std::lock_guard<std::mutex> lock(json_mtx);
        json_result.swap(text);
        result_doc.detections.assign(detections.begin(), detections.end());
        result_doc.frame++;
        result_doc.time_ms = now;
    }
    if (listener) listener(key);
}

void result_document_publish_scores(std::string text, const std::vector<uint8_t> &scores) {
    const int64_t now = wall_clock_ms();
    const result_listener_fn listener = result_listener.load();
    const uint64_t key = listener ? result_key(text) : 0;
    {
        std::lock_guard<std::mutex> lock(json_mtx);
        json_result.swap(text);
        result_doc.scores.assign(scores.begin(), scores.end());
        result_doc.frame++;
        result_doc.time_ms = now;
    }
    if (listener) listener(key);
}

void result_document_set_listener(result_listener_fn listener) { result_listener.store(listener); }
