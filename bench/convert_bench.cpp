// SPDX-License-Identifier: MIT
// The detector's per-frame output conversion for an 80-class 640 x 480
// YOLOv5 model (255 channels, grids 80 x 60, 40 x 30 and 20 x 15, C2 16):
//   hot:  source and destination in cache, beside two copies of the same
//         bytes, the C library's memcpy and a plain vectorised copy loop
//         (some C libraries pick a slow memcpy path on some machines; the
//         fair baseline is the faster of the two);
//   cold: the source out of the cache before every frame, as the NPU's DMA
//         leaves it, with a fresh heap destination per frame (what the loop
//         did before the output pool) or with recycled destinations (what
//         the pool gives), and memcpy of the same cold source for reference.
// Target: the hot conversion at most 1.5x the fair memcpy.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "tensor_convert.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr int kChannels = 255;
constexpr int kC2 = 16;
constexpr int kC1 = (kChannels + kC2 - 1) / kC2;
constexpr size_t kCacheLine = 64;

struct Output {
    uint32_t native[5];
    int h, w;
    std::vector<int8_t> src, dst;
};

std::vector<Output> detector_outputs(unsigned seed = 1) {
    const int grids[3][2] = {{60, 80}, {30, 40}, {15, 20}};
    std::mt19937 rng(seed);
    std::vector<Output> outs;
    for (const auto &g : grids) {
        Output o;
        o.h = g[0];
        o.w = g[1];
        const uint32_t native[5] = {1, kC1, static_cast<uint32_t>(o.h), static_cast<uint32_t>(o.w), kC2};
        std::memcpy(o.native, native, sizeof native);
        o.src.resize(static_cast<size_t>(kC1) * kC2 * o.h * o.w);
        for (int8_t &v : o.src) v = static_cast<int8_t>(rng());
        o.dst.assign(static_cast<size_t>(kChannels) * o.h * o.w, 0);
        outs.push_back(std::move(o));
    }
    return outs;
}

int64_t total_bytes(const std::vector<Output> &outs) {
    int64_t n = 0;
    for (const Output &o : outs) n += static_cast<int64_t>(o.dst.size());
    return n;
}

// A straightforward copy in 16-byte vectors, four at a time. The attribute
// keeps the compiler from turning the loop back into a memcpy call.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void vector_copy(int8_t *dst, const int8_t *src,
                                                                                size_t n) {
    typedef int8_t v16 __attribute__((vector_size(16)));
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        v16 a, b, c, d;
        std::memcpy(&a, src + i, 16);
        std::memcpy(&b, src + i + 16, 16);
        std::memcpy(&c, src + i + 32, 16);
        std::memcpy(&d, src + i + 48, 16);
        std::memcpy(dst + i, &a, 16);
        std::memcpy(dst + i + 16, &b, 16);
        std::memcpy(dst + i + 32, &c, 16);
        std::memcpy(dst + i + 48, &d, 16);
    }
    for (; i < n; ++i) dst[i] = src[i];
}

void convert(std::vector<Output> &outs, const std::vector<int8_t *> &dst) {
    for (size_t k = 0; k < outs.size(); ++k)
        NC1HWC2_int8_to_NCHW_int8(outs[k].src.data(), outs[k].native, kChannels, outs[k].h, outs[k].w, dst[k]);
}

std::vector<int8_t *> own_destinations(std::vector<Output> &outs) {
    std::vector<int8_t *> d;
    for (Output &o : outs) d.push_back(o.dst.data());
    return d;
}

void BM_NC1HWC2_int8_to_NCHW_int8(benchmark::State &state) {
    std::vector<Output> outs = detector_outputs();
    const std::vector<int8_t *> dst = own_destinations(outs);
    for (auto _ : state) {
        convert(outs, dst);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * total_bytes(outs));
}
BENCHMARK(BM_NC1HWC2_int8_to_NCHW_int8);

void BM_memcpy_libc_same_bytes(benchmark::State &state) {
    std::vector<Output> outs = detector_outputs();
    for (auto _ : state) {
        for (Output &o : outs) std::memcpy(o.dst.data(), o.src.data(), o.dst.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * total_bytes(outs));
}
BENCHMARK(BM_memcpy_libc_same_bytes);

void BM_copy_loop_same_bytes(benchmark::State &state) {
    std::vector<Output> outs = detector_outputs();
    for (auto _ : state) {
        for (Output &o : outs) vector_copy(o.dst.data(), o.src.data(), o.dst.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * total_bytes(outs));
}
BENCHMARK(BM_copy_loop_same_bytes);

// ---- cold source ----
// Sources are taken in turn from a ring; before each frame its lines are
// flushed from every cache level (x86), as a DMA write leaves them. Where
// no flush instruction is at hand the ring is larger than the last-level
// cache instead, so a source is evicted before its turn comes again.
#if defined(__SSE2__)
constexpr bool kCanFlush = true;
void flush_from_caches(const std::vector<Output> &outs) {
    for (const Output &o : outs)
        for (size_t i = 0; i < o.src.size(); i += kCacheLine) _mm_clflush(o.src.data() + i);
    _mm_mfence();
}
#else
constexpr bool kCanFlush = false;
void flush_from_caches(const std::vector<Output> &) {}
#endif

struct SourceRing {
    std::vector<std::vector<Output>> frames;
    size_t next = 0;
    SourceRing() {
        size_t sets = 2;
        if (!kCanFlush) {
            long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
            if (llc <= 0) llc = sysconf(_SC_LEVEL2_CACHE_SIZE);
            if (llc <= 0) llc = 32L << 20;
            const size_t frame_bytes = static_cast<size_t>(kC1) * kC2 * (80 * 60 + 40 * 30 + 20 * 15);
            sets = 2 * static_cast<size_t>(llc) / frame_bytes + 2;
        }
        for (size_t i = 0; i < sets; ++i) frames.push_back(detector_outputs(static_cast<unsigned>(i + 1)));
    }
    // The next frame's outputs, their sources out of the caches.
    std::vector<Output> &take() {
        std::vector<Output> &f = frames[next];
        next = (next + 1) % frames.size();
        flush_from_caches(f);
        return f;
    }
};

double seconds_since(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

long minor_faults() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

void report_faults(benchmark::State &state, long faults_before) {
    state.counters["minor_faults_per_frame"] =
        static_cast<double>(minor_faults() - faults_before) / static_cast<double>(state.iterations());
}

// As the loop did before the pool: every frame's buffers fresh from the heap
// of the converting thread (not the main thread, whose heap behaves
// otherwise), while the previous frame's buffers are still held by the
// stage, which frees them on its own thread afterwards. The time is the
// allocation and the conversion; thread start-up and the frees are outside.
void BM_convert_cold_source_fresh_destination(benchmark::State &state) {
    SourceRing ring;
    std::vector<int8_t *> previous;
    auto free_all = [](std::vector<int8_t *> *buffers) {
        std::thread([buffers] {
            for (int8_t *d : *buffers) std::free(d);
        }).join();
        buffers->clear();
    };
    const long faults = minor_faults();
    for (auto _ : state) {
        std::vector<Output> &outs = ring.take();
        std::vector<int8_t *> dst;
        double seconds = 0;
        std::thread([&] {
            const auto from = std::chrono::steady_clock::now();
            for (Output &o : outs) dst.push_back(static_cast<int8_t *>(std::malloc(o.dst.size())));
            convert(outs, dst);
            benchmark::DoNotOptimize(dst[0][0]);
            seconds = seconds_since(from);
        }).join();
        state.SetIterationTime(seconds);
        free_all(&previous);
        previous.swap(dst);
    }
    report_faults(state, faults);
    free_all(&previous);
    state.SetBytesProcessed(state.iterations() * total_bytes(ring.frames[0]));
}
BENCHMARK(BM_convert_cold_source_fresh_destination)->UseManualTime();

// As with the output pool: two sets of destinations in turn (the stage holds
// one while the loop fills the other).
void BM_convert_cold_source_recycled_destination(benchmark::State &state) {
    SourceRing ring;
    std::vector<Output> spare[2] = {detector_outputs(), detector_outputs()};
    const std::vector<int8_t *> dst[2] = {own_destinations(spare[0]), own_destinations(spare[1])};
    size_t turn = 0;
    const long faults = minor_faults();
    for (auto _ : state) {
        std::vector<Output> &outs = ring.take();
        const auto from = std::chrono::steady_clock::now();
        convert(outs, dst[turn]);
        benchmark::ClobberMemory();
        state.SetIterationTime(seconds_since(from));
        turn ^= 1;
    }
    report_faults(state, faults);
    state.SetBytesProcessed(state.iterations() * total_bytes(ring.frames[0]));
}
BENCHMARK(BM_convert_cold_source_recycled_destination)->UseManualTime();

void BM_memcpy_cold_source_recycled_destination(benchmark::State &state) {
    SourceRing ring;
    std::vector<Output> spare[2] = {detector_outputs(), detector_outputs()};
    size_t turn = 0;
    for (auto _ : state) {
        std::vector<Output> &outs = ring.take();
        const auto from = std::chrono::steady_clock::now();
        for (size_t k = 0; k < outs.size(); ++k)
            std::memcpy(spare[turn][k].dst.data(), outs[k].src.data(), outs[k].dst.size());
        benchmark::ClobberMemory();
        state.SetIterationTime(seconds_since(from));
        turn ^= 1;
    }
    state.SetBytesProcessed(state.iterations() * total_bytes(ring.frames[0]));
}
BENCHMARK(BM_memcpy_cold_source_recycled_destination)->UseManualTime();

}  // namespace
