// SPDX-License-Identifier: MIT
#include "model_file.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "npu_tensors.h"
#include "rknn_api.h"

namespace sim {
namespace {

using nlohmann::json;

// Turns the JSON text of a simulated model into a SimModel and back. Parsing starts from the
// defaults of SimModel and lets each field in the document replace its default; only sim_model
// must be there. The readers stop with false at the first bad field, which parse_sim_model reports
// as RKNN_ERR_MODEL_INVALID. The caller's model is written only after the whole document has been
// accepted.
constexpr int64_t kMaxSide = 4096;
constexpr int64_t kMaxClasses = 4096;

// Reads an optional integer field within [lo, hi]; false when present but
// of another type or out of range.
bool read_int(const json &obj, const char *key, int64_t lo, int64_t hi, int64_t *out) {
    auto it = obj.find(key);
    // An absent key succeeds and leaves the output alone, so the value already in it serves as the
    // default.
    if (it == obj.end()) return true;
    // A number written with a fraction, such as 640.0, is refused as well.
    if (!it->is_number_integer()) return false;
    int64_t v = it->get<int64_t>();
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool read_u32(const json &obj, const char *key, int64_t lo, int64_t hi, uint32_t *out) {
    // The 64-bit copy is seeded with the current value, so an absent field writes back what was
    // there. The bounds must lie within uint32_t, or the cast below would cut the value.
    int64_t v = *out;
    if (!read_int(obj, key, lo, hi, &v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool read_i32(const json &obj, const char *key, int64_t lo, int64_t hi, int32_t *out) {
    int64_t v = *out;
    if (!read_int(obj, key, lo, hi, &v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

bool read_input(const json &doc, SimModel *m) {
    auto it = doc.find("input");
    if (it == doc.end()) return true;
    const json &in = *it;
    if (!in.is_object()) return false;
    if (!read_u32(in, "width", 1, kMaxSide, &m->width) || !read_u32(in, "height", 1, kMaxSide, &m->height) ||
        !read_u32(in, "channels", 1, 4, &m->channels) ||
        !read_u32(in, "width_stride", 0, kMaxSide, &m->width_stride))
        return false;
    // Runs once both fields are known. 0 stands for the width and passes; with width 640, a stride
    // of 600 is refused because a row would not fit.
    if (m->width_stride != 0 && m->width_stride < m->width) return false;
    auto type = in.find("type");
    if (type != in.end()) {
        if (!type->is_string()) return false;
        std::string t = type->get<std::string>();
        if (t != "int8" && t != "uint8") return false;
        m->input_uint8 = t == "uint8";
    }
    return true;
}

bool read_quant(const json &doc, SimModel *m) {
    auto it = doc.find("quant");
    if (it == doc.end()) return true;
    const json &q = *it;
    if (!q.is_object() || !read_i32(q, "zp", -128, 127, &m->zp)) return false;
    auto scale = q.find("scale");
    if (scale != q.end()) {
        if (!scale->is_number()) return false;
        double s = scale->get<double>();
        // The upper bound also keeps the narrowing to float below from overflowing to infinity.
        if (!(s > 0.0) || !std::isfinite(s) || s > 1e6) return false;
        m->scale = static_cast<float>(s);
    }
    return true;
}

bool read_faults(const json &doc, SimModel *m) {
    auto it = doc.find("faults");
    if (it == doc.end()) return true;
    const json &f = *it;
    ModelFaults &mf = m->faults;
    constexpr int64_t kCodeMin = INT32_MIN, kCodeMax = INT32_MAX;
    // A document may lower the reported output count but not raise it above output_count. The -1
    // that marks a count or layout as unset lies outside the accepted ranges, so only leaving the
    // field out gives it.
    if (!f.is_object() || !read_i32(f, "init", kCodeMin, kCodeMax, &mf.init) ||
        !read_i32(f, "run", kCodeMin, kCodeMax, &mf.run) || !read_u32(f, "run_at", 0, UINT32_MAX, &mf.run_at) ||
        !read_i32(f, "query_output", kCodeMin, kCodeMax, &mf.query_output) ||
        !read_u32(f, "query_output_at", 0, UINT32_MAX, &mf.query_output_at) ||
        !read_i32(f, "inputs", 0, 1, &mf.inputs) ||
        !read_i32(f, "outputs", 0, output_count(*m), &mf.outputs) ||
        !read_i32(f, "native_fmt", 0, 3, &mf.native_fmt))
        return false;
    return true;
}

bool read_model(const json &doc, SimModel *m) {
    if (!doc.is_object()) return false;
    auto kind = doc.find("sim_model");
    if (kind == doc.end() || !kind->is_string()) return false;
    std::string k = kind->get<std::string>();
    if (k == "detector")
        m->kind = ModelKind::kDetector;
    else if (k == "classifier")
        m->kind = ModelKind::kClassifier;
    else
        return false;
    // A failure here can leave the model half filled, so the caller must pass one it can throw
    // away.
    if (!read_input(doc, m) || !read_u32(doc, "classes", 1, kMaxClasses, &m->classes) || !read_quant(doc, m) ||
        !read_u32(doc, "c2", 1, 64, &m->c2))
        return false;
    // A detector needs at least one cell of the coarsest grid.
    if (m->kind == ModelKind::kDetector && (m->width < 32 || m->height < 32)) return false;
    return read_faults(doc, m);  // last: the output count depends on the kind
}

}  // namespace

int parse_sim_model(const std::string &text, SimModel *model) {
    // With exceptions turned off, malformed text gives a discarded value instead of throwing.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) return RKNN_ERR_MODEL_INVALID;
    SimModel m;
    try {
        if (!read_model(doc, &m)) return RKNN_ERR_MODEL_INVALID;
    } catch (const std::exception &) {
        return RKNN_ERR_MODEL_INVALID;
    }
    *model = m;
    return RKNN_SUCC;
}

std::string sim_model_json(const SimModel &m) {
    json doc;
    doc["sim_model"] = m.kind == ModelKind::kDetector ? "detector" : "classifier";
    // The stride is written resolved, so a stored 0 comes out as the width. The onnx network has
    // no place in the document and is left out.
    doc["input"] = {{"width", m.width},
                    {"height", m.height},
                    {"channels", m.channels},
                    {"width_stride", model_width_stride(m)},
                    {"type", m.input_uint8 ? "uint8" : "int8"}};
    doc["classes"] = m.classes;
    doc["quant"] = {{"zp", m.zp}, {"scale", m.scale}};
    doc["c2"] = m.c2;
    json faults = json::object();
    const ModelFaults &f = m.faults;
    // Only faults that are set are written. 0 means unset for the result codes, but for the counts
    // and the layout 0 is a real report and a negative value means unset.
    if (f.init) faults["init"] = f.init;
    if (f.run) faults["run"] = f.run, faults["run_at"] = f.run_at;
    if (f.query_output) faults["query_output"] = f.query_output, faults["query_output_at"] = f.query_output_at;
    if (f.inputs >= 0) faults["inputs"] = f.inputs;
    if (f.outputs >= 0) faults["outputs"] = f.outputs;
    if (f.native_fmt >= 0) faults["native_fmt"] = f.native_fmt;
    if (!faults.empty()) doc["faults"] = faults;
    return doc.dump(2) + "\n";
}

bool write_sim_model(const std::string &path, const SimModel &model) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << sim_model_json(model);
    // Pushes the buffered bytes out before the state is tested, so a failed write gives false here
    // rather than going unnoticed in the destructor.
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace sim
