// SPDX-License-Identifier: MIT
// The running loop: the program thread and the detection stage on the
// simulated board with the camera at full speed, for detectors of 6, 80 and
// 1000 classes. Per frame it reports the service's own CPU time in its parts
// (output conversion, decode, the JSON and UART encodings, overlay drawing),
// the simulated hardware's time inside the platform calls the service makes,
// and the rest (the simulator's own threads, thread start-up, printing),
// together with the minor page faults per frame: of the whole process, and
// inside the service's parts. Each size runs with the output pool and with
// plain heap buffers (as before the pool), the difference being the cost the
// pool removes.
//
// Parts are timed with the thread's CPU clock by link-time wrappers around
// the functions (see CMakeLists.txt), so the service's code is measured
// unchanged. Usage: loop_bench [frames]   (default 1000; 1000 classes: a fifth)
#include <sys/resource.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "board_root.h"
#include "frame_loop.h"
#include "media.h"
#include "model_file.h"
#include "output_pool.h"
#include "program.h"
#include "pty.h"
#include "rk_media.h"
#include "rk_rga.h"
#include "rknn_api.h"
#include "settings.h"
#include "tensor_convert.h"
#include "post_process.h"
#include "overlay_draw.h"
#include "result_json.h"
#include "result_uart.h"

namespace {

// The order carries meaning: run() prints the parts below kPlatform as the service's own, so a new
// service part goes before kPlatform. kParts is the count and sizes the arrays, and kPartNames
// must list its names in the same order.
enum part { kConvert, kDecode, kEncodings, kDrawing, kPlatform, kParts };
const char *const kPartNames[kParts] = {"convert", "decode", "encodings", "drawing", "platform"};

// Running totals of one part, atomic because wrappers on different threads add to them. They are
// not reset between runs; run() works with the difference of two snapshots.
struct account {
    std::atomic<uint64_t> ns{0};
    std::atomic<uint64_t> faults{0};
};
account accounts[kParts];
// Also the clock of a run: wait_frames() watches it to tell when the warm-up and the measured
// frames have gone by.
std::atomic<uint64_t> frames_decoded{0};
// The depth is kept per thread, so a call in progress on one thread does not stop another thread's
// calls from being charged.
thread_local int wrap_depth = 0;  // a platform call inside another is counted once

// This clock stands still while the thread sleeps or blocks, so a call that waits for a frame is
// charged for its work and not for its waiting. Work that a call hands to another thread is not
// seen here either.
uint64_t thread_cpu_ns() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t thread_faults() {
    rusage u;
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<uint64_t>(u.ru_minflt);
}

// Charges the CPU time and the page faults of its lifetime to one part.
class timed {
  public:
    // Only the outermost guard on a thread measures; a nested one just raises the depth. A wrapped
    // call made inside another is therefore charged to the outer one's part, even if its own part
    // differs. The clock is read last here and first in the destructor, which keeps the cost of
    // the getrusage calls out of the measured time.
    explicit timed(part p) : p_(p), outer_(wrap_depth++ == 0) {
        if (outer_) {
            faults_ = thread_faults();
            ns_ = thread_cpu_ns();
        }
    }
    // The depth goes down for inner and outer guards alike, to match the constructor; otherwise
    // the thread would never again count a call as outermost.
    ~timed() {
        if (outer_) {
            accounts[p_].ns += thread_cpu_ns() - ns_;
            accounts[p_].faults += thread_faults() - faults_;
        }
        --wrap_depth;
    }

  private:
    part p_;
    bool outer_;
    uint64_t ns_ = 0, faults_ = 0;
};

}  // namespace

// ---- the wrappers (linked with --wrap=SYMBOL for each) ----
#define REAL(name) __real_##name
// With --wrap=SYMBOL the linker sends undefined references to SYMBOL to __wrap_SYMBOL, and
// __real_SYMBOL to the original function. A call from within the object file that defines SYMBOL
// is normally not redirected, and so is not timed.
#define WRAP(name) __wrap_##name

extern "C" {
// These functions have C linkage, so pasting the prefix onto the plain name gives the linker's
// symbol. The linker compares names only: a signature here that differs from the library's would
// link without complaint and pass wrong arguments.
RK_S32 REAL(RK_MPI_VI_GetChnFrame)(VI_PIPE, VI_CHN, VIDEO_FRAME_INFO_S *, RK_S32);
RK_S32 WRAP(RK_MPI_VI_GetChnFrame)(VI_PIPE p, VI_CHN c, VIDEO_FRAME_INFO_S *f, RK_S32 ms) {
    // The guard is destroyed after the return value has been computed, so the whole real call
    // falls within its lifetime. The other wrappers rely on this too.
    timed t(kPlatform);
    return REAL(RK_MPI_VI_GetChnFrame)(p, c, f, ms);
}
RK_S32 REAL(RK_MPI_VI_ReleaseChnFrame)(VI_PIPE, VI_CHN, const VIDEO_FRAME_INFO_S *);
RK_S32 WRAP(RK_MPI_VI_ReleaseChnFrame)(VI_PIPE p, VI_CHN c, const VIDEO_FRAME_INFO_S *f) {
    timed t(kPlatform);
    return REAL(RK_MPI_VI_ReleaseChnFrame)(p, c, f);
}
RK_S32 REAL(RK_MPI_VENC_SendFrame)(VENC_CHN, const VIDEO_FRAME_INFO_S *, RK_S32);
RK_S32 WRAP(RK_MPI_VENC_SendFrame)(VENC_CHN c, const VIDEO_FRAME_INFO_S *f, RK_S32 ms) {
    timed t(kPlatform);
    return REAL(RK_MPI_VENC_SendFrame)(c, f, ms);
}
RK_S32 REAL(RK_MPI_VENC_GetStream)(VENC_CHN, VENC_STREAM_S *, RK_S32);
RK_S32 WRAP(RK_MPI_VENC_GetStream)(VENC_CHN c, VENC_STREAM_S *s, RK_S32 ms) {
    timed t(kPlatform);
    return REAL(RK_MPI_VENC_GetStream)(c, s, ms);
}
RK_S32 REAL(RK_MPI_VENC_ReleaseStream)(VENC_CHN, VENC_STREAM_S *);
RK_S32 WRAP(RK_MPI_VENC_ReleaseStream)(VENC_CHN c, VENC_STREAM_S *s) {
    timed t(kPlatform);
    return REAL(RK_MPI_VENC_ReleaseStream)(c, s);
}
RK_S32 REAL(RK_MPI_RGN_GetCanvasInfo)(RGN_HANDLE, RGN_CANVAS_INFO_S *);
RK_S32 WRAP(RK_MPI_RGN_GetCanvasInfo)(RGN_HANDLE h, RGN_CANVAS_INFO_S *c) {
    timed t(kPlatform);
    return REAL(RK_MPI_RGN_GetCanvasInfo)(h, c);
}
RK_S32 REAL(RK_MPI_RGN_UpdateCanvas)(RGN_HANDLE);
RK_S32 WRAP(RK_MPI_RGN_UpdateCanvas)(RGN_HANDLE h) {
    timed t(kPlatform);
    return REAL(RK_MPI_RGN_UpdateCanvas)(h);
}
IM_STATUS REAL(imcvtcolor_t)(rga_buffer_t, rga_buffer_t, int, int, int, int);
IM_STATUS WRAP(imcvtcolor_t)(rga_buffer_t s, rga_buffer_t d, int sf, int df, int mode, int sync) {
    timed t(kPlatform);
    return REAL(imcvtcolor_t)(s, d, sf, df, mode, sync);
}
int REAL(rknn_run)(rknn_context, rknn_run_extend *);
int WRAP(rknn_run)(rknn_context ctx, rknn_run_extend *e) {
    timed t(kPlatform);
    return REAL(rknn_run)(ctx, e);
}
int REAL(rknn_query)(rknn_context, rknn_query_cmd, void *, uint32_t);
int WRAP(rknn_query)(rknn_context ctx, rknn_query_cmd cmd, void *info, uint32_t size) {
    timed t(kPlatform);
    return REAL(rknn_query)(ctx, cmd, info, size);
}
}

// C++ functions have mangled symbols, which the macros cannot build, so the labels spell them out.
// The name holds the parameter types: 25 is the length of the function's name, PKa is const int8_t
// *, PKj const uint32_t *, each i an int and Pa int8_t *. If the converter's name or parameters
// change, this label, the wrapper's label and the --wrap option must change with them.
void real_convert(const int8_t *, const uint32_t *, int, int, int, int8_t *) __asm__(
    "__real__Z25NC1HWC2_int8_to_NCHW_int8PKaPKjiiiPa");
// Declared apart from its definition because GCC does not accept an assembler label on a function
// definition.
void wrap_convert(const int8_t *, const uint32_t *, int, int, int, int8_t *) __asm__(
    "__wrap__Z25NC1HWC2_int8_to_NCHW_int8PKaPKjiiiPa");
void wrap_convert(const int8_t *src, const uint32_t *dims, int c, int h, int w, int8_t *dst) {
    timed t(kConvert);
    real_convert(src, dims, c, h, w, dst);
}

std::vector<__detect_result_t> real_decode(const std::vector<int8_t *> &, int, int,
                                           const std::vector<rknn_tensor_attr> &) __asm__(
    "__real__Z12post_processRKSt6vectorIPaSaIS0_EEiiRKS_I16rknn_tensor_attrSaIS5_EE");
std::vector<__detect_result_t> wrap_decode(const std::vector<int8_t *> &, int, int,
                                           const std::vector<rknn_tensor_attr> &) __asm__(
    "__wrap__Z12post_processRKSt6vectorIPaSaIS0_EEiiRKS_I16rknn_tensor_attrSaIS5_EE");
// The inner block ends the guard before the frame is counted, so a counted frame has its decode
// time already in the account. The result is declared outside the block to outlive the guard.
std::vector<__detect_result_t> wrap_decode(const std::vector<int8_t *> &o, int w, int h,
                                           const std::vector<rknn_tensor_attr> &a) {
    std::vector<__detect_result_t> r;
    {
        timed t(kDecode);
        r = real_decode(o, w, h, a);
    }
    ++frames_decoded;
    return r;
}

// B5cxx11 is the tag libstdc++ adds for a function returning its newer std::string, so this label
// fits only builds with that string ABI.
std::string real_json(const std::vector<__detect_result_t> &) __asm__(
    "__real__Z12json_od_dumpB5cxx11RKSt6vectorI17__detect_result_tSaIS0_EE");
std::string wrap_json(const std::vector<__detect_result_t> &) __asm__(
    "__wrap__Z12json_od_dumpB5cxx11RKSt6vectorI17__detect_result_tSaIS0_EE");
std::string wrap_json(const std::vector<__detect_result_t> &r) {
    timed t(kEncodings);
    return real_json(r);
}

void real_uart(int, const std::vector<__detect_result_t> &) __asm__(
    "__real__Z14uart_od_outputiRKSt6vectorI17__detect_result_tSaIS0_EE");
void wrap_uart(int, const std::vector<__detect_result_t> &) __asm__(
    "__wrap__Z14uart_od_outputiRKSt6vectorI17__detect_result_tSaIS0_EE");
void wrap_uart(int fd, const std::vector<__detect_result_t> &r) {
    timed t(kEncodings);
    real_uart(fd, r);
}

void real_clear(uint16_t *, uint32_t, uint32_t) __asm__("__real__Z13overlay_clearPtjj");
void wrap_clear(uint16_t *, uint32_t, uint32_t) __asm__("__wrap__Z13overlay_clearPtjj");
void wrap_clear(uint16_t *c, uint32_t w, uint32_t h) {
    timed t(kDrawing);
    real_clear(c, w, h);
}

void real_draw(uint16_t *, uint32_t, uint32_t, const std::vector<__detect_result_t> &) __asm__(
    "__real__Z18overlay_draw_boxesPtjjRKSt6vectorI17__detect_result_tSaIS1_EE");
void wrap_draw(uint16_t *, uint32_t, uint32_t, const std::vector<__detect_result_t> &) __asm__(
    "__wrap__Z18overlay_draw_boxesPtjjRKSt6vectorI17__detect_result_tSaIS1_EE");
void wrap_draw(uint16_t *c, uint32_t w, uint32_t h, const std::vector<__detect_result_t> &b) {
    timed t(kDrawing);
    real_draw(c, w, h, b);
}

namespace {

// Totals up to one moment; only the difference of two snapshots means anything.
struct snapshot {
    uint64_t ns[kParts], faults[kParts];
    uint64_t frames;
    double process_cpu_ms;
    long process_faults;
    std::chrono::steady_clock::time_point at;
};

// The values are read one after another while the other threads go on working, so they do not
// belong to exactly one instant. The more frames lie between two snapshots, the less this matters.
snapshot take_snapshot() {
    snapshot s;
    for (int p = 0; p < kParts; ++p) {
        s.ns[p] = accounts[p].ns;
        s.faults[p] = accounts[p].faults;
    }
    s.frames = frames_decoded;
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    // User plus system time of all threads, in milliseconds: 2 s and 500000 us give 2000 + 500 =
    // 2500.
    s.process_cpu_ms = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    s.process_faults = u.ru_minflt;
    s.at = std::chrono::steady_clock::now();
    return s;
}

// Here n is an absolute value of frames_decoded, not a number of further frames. The count is
// polled every millisecond and may be past n on return.
bool wait_frames(uint64_t n, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (frames_decoded < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void *heap_buffer(size_t n) { return std::malloc(n); }

// Stays on standard error until main() points it at the original standard output.
FILE *report = stderr;

// One run: warm-up frames, then `frames` measured ones. False on time-out.
bool run(testing_support::BoardRoot &root, testing_support::Pty &pty, uint32_t classes, bool pool, uint64_t frames) {
    // The model and labels for this class count replace those of the run before, and are written
    // before the program starts.
    sim::SimModel m;
    m.kind = sim::ModelKind::kDetector;
    m.classes = classes;
    if (!sim::write_sim_model(root.path("userdata/model/yolov5.rknn"), m)) return false;
    std::string labels;
    for (uint32_t i = 0; i < classes; ++i) labels += "class" + std::to_string(i) + "\n";
    root.write_file("userdata/model/labels.txt", labels);
    // The allocator is switched only before the start and after the stop, not while frames are
    // being processed.
    set_output_buffer_allocator(pool ? nullptr : heap_buffer);

    constexpr uint64_t kWarmUp = 20;
    // The count goes on from run to run, so the warm-up target is relative to it: if 1020 frames
    // were decoded before, the wait is for 1040.
    const uint64_t base = frames_decoded;
    if (rk_program_start() != 0) return false;
    bool ok = wait_frames(base + kWarmUp, std::chrono::seconds(120));
    const uint64_t allocated = output_pool_counts().allocated;
    const snapshot a = take_snapshot();
    // Counted from the snapshot, not from base + kWarmUp, as the warm-up wait may have overshot.
    // After a failed warm-up this wait is skipped, but the program is still stopped below.
    ok = ok && wait_frames(a.frames + frames, std::chrono::seconds(600));
    const snapshot b = take_snapshot();
    const uint64_t pool_allocations = output_pool_counts().allocated - allocated;
    rk_program_stop();
    set_output_buffer_allocator(nullptr);
    pty.clear();
    if (!ok) {
        std::fprintf(report, "%u classes: frames did not come in time\n", classes);
        return false;
    }

    // Divide by the frames that really passed, which may be a few more than asked for: if 1003
    // came while waiting for 1000, the totals cover 1003.
    const double n = static_cast<double>(b.frames - a.frames);
    double parts_ms[kParts], service_ms = 0;
    for (int p = 0; p < kParts; ++p) {
        // Nanoseconds to milliseconds per frame: 2000000000 ns over 1000 frames is 2 ms.
        parts_ms[p] = static_cast<double>(b.ns[p] - a.ns[p]) / 1e6 / n;
        if (p != kPlatform) service_ms += parts_ms[p];
    }
    // This sums all threads, so it can exceed the wall time per frame.
    const double process_ms = (b.process_cpu_ms - a.process_cpu_ms) / n;
    const double wall_ms = std::chrono::duration<double, std::milli>(b.at - a.at).count() / n;
    uint64_t service_faults = 0;
    for (int p = 0; p < kParts; ++p)
        if (p != kPlatform) service_faults += b.faults[p] - a.faults[p];
    std::fprintf(report, "%4u classes, %-4s buffers, %5.0f frames: %.3f ms wall/frame, process CPU %.3f ms/frame\n",
                 classes, pool ? "pool" : "heap", n, wall_ms, process_ms);
    std::fprintf(report, "    service CPU %.3f ms/frame:", service_ms);
    for (int p = 0; p < kPlatform; ++p) std::fprintf(report, " %s %.3f", kPartNames[p], parts_ms[p]);
    // The rest is found by subtraction, so it also holds whatever no wrapper covers, including the
    // cost of the measuring itself. For example, 5.0 ms of process CPU less 1.5 service and 2.0
    // platform leaves 1.5.
    std::fprintf(report, "\n    simulated hardware in the service's calls %.3f ms/frame; the rest (simulator threads, "
                         "thread start, printing) %.3f ms/frame\n",
                 parts_ms[kPlatform], process_ms - service_ms - parts_ms[kPlatform]);
    std::fprintf(report,
                 "    minor page faults/frame: process %.3f, service parts %.3f (convert %.3f); "
                 "pool allocations while measured: %llu\n",
                 static_cast<double>(b.process_faults - a.process_faults) / n, static_cast<double>(service_faults) / n,
                 static_cast<double>(b.faults[kConvert] - a.faults[kConvert]) / n,
                 static_cast<unsigned long long>(pool_allocations));
    // A stream to a file or pipe is fully buffered; flushing shows each run's figures as soon as
    // it ends.
    std::fflush(report);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    // strtoull gives 0 for text that is not a number, so such an argument ends in the usage
    // message just as 0 does.
    const uint64_t frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
    if (frames == 0) {
        std::fprintf(stderr, "usage: loop_bench [frames]\n");
        return 2;
    }
    testing_support::BoardRoot root;
    testing_support::Pty pty;
    pty.link_as(root.path("dev/ttyS3"));
    // The environment is set before settings_load() and rk_init(), so that both run with it in
    // place.
    setenv("VISIOND_ROOT", root.dir().c_str(), 1);
    setenv("VISIOND_SIM_FPS", "0", 1);
    // Values inherited from the caller's shell would otherwise carry over into the measurement.
    unsetenv("VISIOND_SIM_FAULTS");
    unsetenv("VISIOND_SIM_TRACE");
    std::string error;
    if (!settings_load(&error)) {
        std::fprintf(stderr, "loop_bench: %s\n", error.c_str());
        return 1;
    }
    // The loop prints two lines a frame on standard output: those go away,
    // the figures go to the original standard output.
    const int out = dup(1);
    report = fdopen(out, "w");
    const int null = open("/dev/null", O_WRONLY);
    // Replacing descriptor 1 itself silences printf and direct writes alike, while the duplicate
    // behind report still reaches the original output.
    dup2(null, 1);
    close(null);
    if (rk_init() != 0) {
        std::fprintf(report, "loop_bench: media bring-up failed\n");
        return 1;
    }
    bool ok = true;
    for (uint32_t classes : {6u, 80u, 1000u}) {
        // Rounded up, so that a small request does not become zero frames: 1000 gives 200, and 1
        // gives 1.
        const uint64_t n = classes >= 1000 ? (frames + 4) / 5 : frames;
        // run() stands on the left of && so that the remaining runs still take place after one has
        // failed; the failure is kept for the exit code.
        for (bool pool : {true, false}) ok = run(root, pty, classes, pool, n) && ok;
    }
    rk_deinit();
    return ok ? 0 : 1;
}
