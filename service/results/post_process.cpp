// SPDX-License-Identifier: MIT
// The YOLOv5 output decoder. Every cell is first judged by its raw
// objectness byte against a threshold quantised once per output, and the
// class maximum is taken on raw bytes, so a cell that fails costs one byte
// comparison; floating point is spent on survivors only.
#include "post_process.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "globals.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace {

constexpr int kOutputs = 3;
constexpr int kAnchorsPerOutput = 3;
constexpr int kStrides[kOutputs] = {8, 16, 32};
constexpr float kObjectThreshold = 0.25f;
constexpr int kResultLimit = 8;

// What the decoder needs to know of one output tensor.
struct OutputPlan {
    const int8_t *data;
    int stride;
    int grid_w;
    int cells;       // grid_w x grid_h
    float zp;
    float scale;
    int8_t threshold;  // objectness bytes below it are skipped
};

// The cells of one anchor block that pass the objectness test, with their
// class maximum (raw byte and class).
struct Passing {
    std::vector<int> cells;  // ascending
    std::vector<int8_t> best;
    std::vector<int> best_class;
    // vectors of 16 cells (class_maxima): where they start, their maxima
    std::vector<size_t> lane_first;
    std::vector<int8_t> lane_best;
    std::vector<int8_t> lane_class;
};

// The candidates of one call. Kept between calls so that a frame allocates
// nothing but its result list once the lists have grown to the usual size.
struct Candidates {
    std::vector<float> boxes;  // x, y, w, h per candidate
    std::vector<float> probs;
    std::vector<int> classes;
    std::vector<int> order;    // sorted index list, -1 = suppressed
    Passing passing;           // scratch of decode_anchor
    void clear() {
        boxes.clear();
        probs.clear();
        classes.clear();
        order.clear();
    }
};

std::mutex candidates_mtx;
Candidates shared_candidates;

int8_t quantised_threshold(float zp, float scale) {
    const float t = kObjectThreshold / scale + zp;
    if (t <= -128.0f) return -128;
    if (t < 127.0f) return static_cast<int8_t>(t);
    return 127;  // also when t is not a number
}

// Fills plan[] and checks the buffers; false when the outputs cannot be
// decoded without reading beyond a buffer.
bool plan_outputs(const std::vector<int8_t *> &outputs, int width, int height,
                  const std::vector<rknn_tensor_attr> &attrs, int classes, OutputPlan plan[kOutputs]) {
    if (attrs.size() != kOutputs || outputs.size() < kOutputs) return false;
    if (classes < 1 || width <= 0 || height <= 0) return false;
    for (int k = 0; k < kOutputs; ++k) {
        const int s = kStrides[k];
        const int grid_w = width / s;
        const uint64_t cells = uint64_t(grid_w) * uint64_t(height / s);
        const uint64_t needed = uint64_t(kAnchorsPerOutput) * (uint64_t(classes) + 5) * cells;
        if (outputs[k] == nullptr || needed > attrs[k].n_elems) return false;
        // from here on every offset is below n_elems, a 32-bit count
        plan[k] = {outputs[k], s, grid_w, static_cast<int>(cells), static_cast<float>(attrs[k].zp), attrs[k].scale,
                   quantised_threshold(static_cast<float>(attrs[k].zp), attrs[k].scale)};
    }
    return true;
}

#if defined(__SSE2__) || defined(__ARM_NEON)
// 16 cells side by side in one vector register.
constexpr size_t kLanes = 16;

#if defined(__SSE2__)
using vec16 = __m128i;
inline vec16 load16(const int8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void store16(int8_t *p, vec16 v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
inline vec16 splat16(int v) { return _mm_set1_epi8(static_cast<char>(v)); }
inline vec16 greater16(vec16 a, vec16 b) { return _mm_cmpgt_epi8(a, b); }
inline vec16 or16(vec16 a, vec16 b) { return _mm_or_si128(a, b); }
inline vec16 select16(vec16 mask, vec16 a, vec16 b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}
inline bool any16(vec16 v) { return _mm_movemask_epi8(v) != 0; }
#else
using vec16 = int8x16_t;
inline vec16 load16(const int8_t *p) { return vld1q_s8(p); }
inline void store16(int8_t *p, vec16 v) { vst1q_s8(p, v); }
inline vec16 splat16(int v) { return vdupq_n_s8(static_cast<int8_t>(v)); }
inline vec16 greater16(vec16 a, vec16 b) { return vreinterpretq_s8_u8(vcgtq_s8(a, b)); }
inline vec16 or16(vec16 a, vec16 b) { return vorrq_s8(a, b); }
inline vec16 select16(vec16 mask, vec16 a, vec16 b) { return vbslq_s8(vreinterpretq_u8_s8(mask), a, b); }
inline bool any16(vec16 v) {  // ARMv7 has no horizontal reduction: fold to 64 bits
    return vget_lane_u64(vreinterpret_u64_s8(vorr_s8(vget_low_s8(v), vget_high_s8(v))), 0) != 0;
}
#endif

// The objectness test of one output: byte >= threshold is byte > threshold - 1.
struct ScanTest {
    vec16 below;  // threshold - 1 in every lane
    bool always;  // threshold -128: every byte passes
};

ScanTest scan_test(int8_t threshold) {
    if (threshold == -128) return {splat16(0), true};
    return {splat16(threshold - 1), false};
}

// Blocks of 64 cells are tested with four vector comparisons.
constexpr int kScanBlock = 64;

// True when some byte of the 16 at p reaches the threshold.
inline bool vector_passes(const int8_t *p, const ScanTest &t) { return any16(greater16(load16(p), t.below)); }

// True when some byte of the block at p reaches the threshold.
inline bool block_passes(const int8_t *p, const ScanTest &t) {
    const vec16 low = or16(greater16(load16(p), t.below), greater16(load16(p + 16), t.below));
    const vec16 high = or16(greater16(load16(p + 32), t.below), greater16(load16(p + 48), t.below));
    return any16(or16(low, high));
}
#else
// Eight signed bytes at once: with every byte biased to unsigned (b ^ 0x80)
// the test "some byte >= threshold" becomes "some byte > n", n = threshold +
// 127, done with word arithmetic that needs no vector unit.
struct WordTest {
    uint64_t add;   // added to every byte
    bool high;      // n >= 128: only bytes with the top bit can pass
    bool always;    // threshold -128: every byte passes
};
using ScanTest = WordTest;

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kTops = 0x8080808080808080ull;

ScanTest scan_test(int8_t threshold) {
    const int n = threshold + 127;  // -1 .. 254
    if (n < 0) return {0, false, true};
    if (n <= 127) return {kOnes * static_cast<uint64_t>(127 - n), false, false};
    return {kOnes * static_cast<uint64_t>(255 - n), true, false};
}

// Nonzero when some biased byte of x exceeds n. Low case: a byte > n either
// carries into its top bit or has it set already (a carry out of such a byte
// may flag its neighbour too, but then the answer is yes anyway). High case:
// the top bit must be set and the low seven bits must carry.
inline uint64_t some_byte_passes(uint64_t x, const WordTest &t) {
    x ^= kTops;
    if (t.high) return (((x & ~kTops) + t.add) & x) & kTops;
    return ((x + t.add) | x) & kTops;
}

inline uint64_t load_word(const int8_t *p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Blocks of 32 cells are tested with four word tests.
constexpr int kScanBlock = 32;

// True when some byte of the block at p reaches the threshold.
inline bool block_passes(const int8_t *p, const ScanTest &t) {
    return (some_byte_passes(load_word(p), t) | some_byte_passes(load_word(p + 8), t) |
            some_byte_passes(load_word(p + 16), t) | some_byte_passes(load_word(p + 24), t)) != 0;
}
#endif

// The first cell at or after `from` whose byte reaches the threshold, or
// `count`. Blocks that hold no such byte are skipped whole.
inline int next_passing(const int8_t *plane, int from, int count, int8_t threshold, const ScanTest &t) {
    if (t.always) return from < count ? from : count;
    int i = from;
    while (i + kScanBlock <= count && !block_passes(plane + i, t)) i += kScanBlock;
#if defined(__SSE2__) || defined(__ARM_NEON)
    // within a block that holds one, its 16 bytes before the byte-by-byte search
    while (i + static_cast<int>(kLanes) <= count && !vector_passes(plane + i, t)) i += static_cast<int>(kLanes);
#endif
    for (; i < count; ++i)
        if (plane[i] >= threshold) return i;
    return count;
}

inline float dequantise(int8_t q, const OutputPlan &o) { return (static_cast<float>(q) - o.zp) * o.scale; }

// Lists the cells of the objectness plane that reach the threshold.
void find_passing(const int8_t *objectness, const OutputPlan &o, std::vector<int> &cells) {
    const ScanTest test = scan_test(o.threshold);
    cells.clear();
    for (int cell = next_passing(objectness, 0, o.cells, o.threshold, test); cell < o.cells;
         cell = next_passing(objectness, cell + 1, o.cells, o.threshold, test))
        cells.push_back(cell);
}

// The class maximum of every listed cell: the first class with the highest
// byte, cell by cell. Best for a few cells, whose class bytes mostly stay in
// the cache from frame to frame, and the branch is cheap as long as most
// class scores are background.
void class_maxima_plain(const int8_t *class_planes, size_t plane_size, int classes, Passing &p) {
    for (size_t i = 0; i < p.cells.size(); ++i) {
        const int8_t *cell = class_planes + p.cells[i];
        int8_t best = cell[0];
        int best_class = 0;
        for (int c = 1; c < classes; ++c) {
            const int8_t v = cell[static_cast<size_t>(c) * plane_size];
            if (v > best) {
                best = v;
                best_class = c;
            }
        }
        p.best[i] = best;
        p.best_class[i] = best_class;
    }
}

#if defined(__SSE2__) || defined(__ARM_NEON)
constexpr int kLaneClasses = 256;  // a class number must fit a byte lane
// Below this many listed cells the vectors, mostly one cell each, cost
// more than the cell-by-cell walk.
constexpr size_t kLaneCells = 32;

// The vectors of 16 cells that cover the listed cells, in ascending order.
// A vector starts at a multiple of 16, or 16 cells before the plane's end
// for the last cells of a plane whose size is no multiple of 16.
void plan_lanes(const std::vector<int> &cells, size_t plane_size, std::vector<size_t> &firsts) {
    firsts.clear();
    for (const int cell : cells) {
        const size_t at = static_cast<size_t>(cell);
        if (!firsts.empty() && at < firsts.back() + kLanes) continue;
        firsts.push_back(std::min(at & ~(kLanes - 1), plane_size - kLanes));
    }
}

// As class_maxima_plain, on vectors of 16 neighbouring cells: one load of a
// class plane serves every listed cell among them, which is most of a
// crowded frame and the few cells of one object in a sparse one. The planes
// are still taken one by one, each vector of the plane in ascending order.
void class_maxima(const int8_t *class_planes, size_t plane_size, int classes, Passing &p) {
    if (classes > kLaneClasses || plane_size < kLanes || p.cells.size() < kLaneCells)
        return class_maxima_plain(class_planes, plane_size, classes, p);
    plan_lanes(p.cells, plane_size, p.lane_first);
    const size_t vectors = p.lane_first.size();
    const size_t *first = p.lane_first.data();
    p.lane_best.resize(vectors * kLanes);
    p.lane_class.resize(vectors * kLanes);
    int8_t *best = p.lane_best.data();
    int8_t *best_class = p.lane_class.data();  // class numbers as unsigned bytes
    for (size_t j = 0; j < vectors; ++j) {
        store16(best + j * kLanes, load16(class_planes + first[j]));
        store16(best_class + j * kLanes, splat16(0));
    }
    for (int c = 1; c < classes; ++c) {
        const int8_t *plane = class_planes + static_cast<size_t>(c) * plane_size;
        const vec16 class_number = splat16(c);
        for (size_t j = 0; j < vectors; ++j) {
            const vec16 v = load16(plane + first[j]);
            const vec16 b = load16(best + j * kLanes);
            const vec16 higher = greater16(v, b);  // strictly: the first class wins a tie
            store16(best + j * kLanes, select16(higher, v, b));
            store16(best_class + j * kLanes, select16(higher, class_number, load16(best_class + j * kLanes)));
        }
    }
    size_t j = 0;
    for (size_t i = 0; i < p.cells.size(); ++i) {
        const size_t cell = static_cast<size_t>(p.cells[i]);
        while (cell >= first[j] + kLanes) ++j;
        const size_t lane = j * kLanes + (cell - first[j]);
        p.best[i] = best[lane];
        p.best_class[i] = static_cast<uint8_t>(best_class[lane]);
    }
}
#else
void class_maxima(const int8_t *class_planes, size_t plane_size, int classes, Passing &p) {
    class_maxima_plain(class_planes, plane_size, classes, p);
}
#endif

// Decodes the cells of one anchor block of one output, in row-major order.
void decode_anchor(const OutputPlan &o, int anchor_index, int anchor, int classes, Candidates &out) {
    const size_t cells = static_cast<size_t>(o.cells);
    const int8_t *block = o.data + static_cast<size_t>(anchor) * (static_cast<size_t>(classes) + 5) * cells;
    const int8_t *objectness = block + 4 * cells;
    Passing &p = out.passing;
    find_passing(objectness, o, p.cells);
    if (p.cells.empty()) return;
    p.best.resize(p.cells.size());
    p.best_class.resize(p.cells.size());
    class_maxima(block + 5 * cells, cells, classes, p);

    const float anchor_w = static_cast<float>(yolo_anchors[2 * anchor_index]);
    const float anchor_h = static_cast<float>(yolo_anchors[2 * anchor_index + 1]);
    for (size_t i = 0; i < p.cells.size(); ++i) {
        const int cell = p.cells[i];
        const float prob = dequantise(objectness[cell], o) * dequantise(p.best[i], o);
        if (!(prob > kObjectThreshold)) continue;

        const float tx = dequantise(block[cell], o);
        const float ty = dequantise(block[cells + cell], o);
        const float tw = 2.0f * dequantise(block[2 * cells + cell], o);
        const float th = 2.0f * dequantise(block[3 * cells + cell], o);
        const float w = anchor_w * (tw * tw);
        const float h = anchor_h * (th * th);
        const float cx = (static_cast<float>(cell % o.grid_w) + (2.0f * tx - 0.5f)) * static_cast<float>(o.stride);
        const float cy = (static_cast<float>(cell / o.grid_w) + (2.0f * ty - 0.5f)) * static_cast<float>(o.stride);
        const float box[4] = {cx - w * 0.5f, cy - h * 0.5f, w, h};
        out.boxes.insert(out.boxes.end(), box, box + 4);
        out.probs.push_back(prob);
        out.classes.push_back(p.best_class[i]);
    }
}

// 0 for v <= 0 (and for a value that is not a number), else min(v, limit-1)
// truncated toward zero.
int32_t clamp_to(float v, int limit) {
    if (!(v > 0.0f)) return 0;
    const float top = static_cast<float>(limit - 1);
    if (v >= top) return limit - 1;
    return static_cast<int32_t>(v);
}

// probability x 255 truncated; a model whose scores exceed 1 saturates at
// 255 instead of leaving the one-byte range of the encodings.
int32_t score_of(float prob) {
    const float v = prob * 255.0f;
    if (v >= 255.0f) return 255;
    return static_cast<int32_t>(v);
}

std::vector<__detect_result_t> select_results(const Candidates &c, int width, int height) {
    std::vector<__detect_result_t> results;
    results.reserve(kResultLimit);
    for (size_t p = 0; p < c.order.size() && results.size() < size_t(kResultLimit); ++p) {
        const int m = c.order[p];
        if (m == -1) continue;
        const float *b = &c.boxes[4 * static_cast<size_t>(m)];
        results.push_back({c.classes[m], score_of(c.probs[p]), clamp_to(b[0], width), clamp_to(b[1], height),
                           clamp_to(b[0] + b[2], width), clamp_to(b[1] + b[3], height)});
    }
    return results;
}

}  // namespace

std::vector<__detect_result_t> post_process(const std::vector<int8_t *> &outputs, int width, int height,
                                            const std::vector<rknn_tensor_attr> &attrs) {
    const int classes = num_labels;
    OutputPlan plan[kOutputs];
    if (!plan_outputs(outputs, width, height, attrs, classes, plan)) return {};

    std::lock_guard<std::mutex> lock(candidates_mtx);
    Candidates &c = shared_candidates;
    c.clear();
    for (int k = 0; k < kOutputs; ++k)
        for (int a = 0; a < kAnchorsPerOutput; ++a) decode_anchor(plan[k], kAnchorsPerOutput * k + a, a, classes, c);
    if (c.probs.empty()) return {};

    const int n = static_cast<int>(c.probs.size());
    for (int i = 0; i < n; ++i) c.order.push_back(i);
    sort_by_score(c.probs, 0, n - 1, c.order);
    suppress_overlaps(n, c.boxes, c.classes, c.order, kResultLimit);
    return select_results(c, width, height);
}
