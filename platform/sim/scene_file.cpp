// SPDX-License-Identifier: MIT
// Reading scene files (format in scene.h).
#include <fstream>
#include <nlohmann/json.hpp>

#include "scene.h"
#include "sim_palette.h"

namespace sim {
namespace {

using nlohmann::json;

// Turns a JSON scene file into a Scene and gives up at the first value that breaks a limit.
// scene_load_file parses the document, then read_background and read_rect take values out of it,
// with read_int checking each number of a rectangle. A helper that fails leaves its message in
// *error and returns false, which the loader passes up. The result grows in a local Scene that is
// copied to *out at the very end, so a failed load leaves the caller's scene as it was.
bool is_whole_number(const json &v) {
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    double d = v.get<double>();
    return d == static_cast<double>(static_cast<int64_t>(d));
}

// An integer member within [lo, hi]; `fallback` when absent and optional.
bool read_int(const json &obj, const char *key, int lo, int hi, bool required, int fallback, int *out,
              std::string *error) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        if (required) *error = std::string("missing \"") + key + "\"";
        *out = fallback;
        return !required;
    }
    if (!is_whole_number(*it)) {
        *error = std::string("\"") + key + "\" is not a whole number";
        return false;
    }
    // The range test runs on the double, before narrowing to int, so 5000000000 is refused instead
    // of wrapping into the range.
    double v = it->get<double>();
    if (v < lo || v > hi) {
        *error = std::string("\"") + key + "\" out of range " + std::to_string(lo) + ".." + std::to_string(hi);
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

bool read_background(const json &doc, Scene *s, std::string *error) {
    auto it = doc.find("background");
    // The member is optional: without it, s keeps the colour it was constructed with.
    if (it == doc.end()) return true;
    if (!it->is_array() || it->size() != 3) {
        *error = "\"background\" must be [r, g, b]";
        return false;
    }
    uint8_t *dst[3] = {&s->bg_r, &s->bg_g, &s->bg_b};
    for (int i = 0; i < 3; ++i) {
        const json &c = (*it)[i];
        // Stricter than read_int: 255 passes but 255.0 is refused, as a JSON float is not an
        // integer here.
        if (!c.is_number_integer() || c.get<int64_t>() < 0 || c.get<int64_t>() > 255) {
            *error = "\"background\" values must be 0..255";
            return false;
        }
        *dst[i] = static_cast<uint8_t>(c.get<int>());
    }
    return true;
}

bool read_rect(const json &obj, SceneRect *r, std::string *error) {
    if (!obj.is_object()) {
        *error = "a rectangle is not an object";
        return false;
    }
    constexpr int kMaxSpeed = 10000;
    // The order matters: && runs left to right, and the limits for x and y use the w and h just
    // read. A rectangle as wide as the scene can only have x = 0.
    bool ok = read_int(obj, "class", 0, kPaletteSize - 1, true, 0, &r->cls, error) &&
              read_int(obj, "w", 1, kSceneWidth, true, 1, &r->w, error) &&
              read_int(obj, "h", 1, kSceneHeight, true, 1, &r->h, error) &&
              read_int(obj, "x", 0, kSceneWidth - r->w, true, 0, &r->x, error) &&
              read_int(obj, "y", 0, kSceneHeight - r->h, true, 0, &r->y, error) &&
              read_int(obj, "vx", -kMaxSpeed, kMaxSpeed, false, 0, &r->vx, error) &&
              read_int(obj, "vy", -kMaxSpeed, kMaxSpeed, false, 0, &r->vy, error);
    return ok;
}

}  // namespace

bool scene_load_file(const std::string &path, Scene *out, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    // With exceptions switched off, a syntax error gives a discarded value, which the next test
    // catches.
    json doc = json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        *error = path + ": not a JSON object";
        return false;
    }
    Scene s;
    if (!read_background(doc, &s, error)) return false;
    auto rects = doc.find("rects");
    if (rects == doc.end() || !rects->is_array()) {
        *error = "missing \"rects\" array";
        return false;
    }
    constexpr size_t kMaxRects = 256;
    if (rects->size() > kMaxRects) {
        *error = "more than 256 rectangles";
        return false;
    }
    for (size_t i = 0; i < rects->size(); ++i) {
        SceneRect r;
        // The index put before the message counts from 0, so "rectangle 2" is the third entry.
        if (!read_rect((*rects)[i], &r, error)) {
            *error = "rectangle " + std::to_string(i) + ": " + *error;
            return false;
        }
        s.rects.push_back(r);
    }
    *out = s;
    return true;
}

}  // namespace sim
