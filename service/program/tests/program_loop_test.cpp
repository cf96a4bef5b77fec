// SPDX-License-Identifier: MIT
// The frame loop through the simulated board: status LED, the per-frame
// timing lines (with a fake clock), a stop in the middle of an iteration,
// every failure path, and the fate of every frame and buffer.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame_loop.h"
#include "frame_timing.h"
#include "globals.h"
#include "npu_control.h"
#include "output_pool.h"
#include "program.h"
#include "program_test_support.h"
#include "sim_faults.h"
#include "sim_trace.h"
#include "wait.h"

using namespace program_test;
using namespace std::chrono_literals;
using testing_support::wait_until;

namespace {

// Runs the real program thread on a simulated board and judges it by what it leaves behind: the
// LED's PWM files, the timing lines on stdout, the failure texts on stderr and the trace of
// camera, encoder and NPU calls. Tests steer the thread through a replaceable clock and buffer
// allocator and through injected faults. The clock and allocator are changed only while no program
// runs, whereas faults may also change during a run. Each frame taken from the camera must go back
// exactly once, whichever way the loop ends.
const auto *const kEnv = testing::AddGlobalTestEnvironment(new ProgramMediaUp);

ProgramBoard &board() { return ProgramMediaUp::board(); }

std::string led_file(const char *name) { return board().root.read_file(std::string("sys/class/pwm/pwmchip0/") + name); }

// Fake clock: call 2k is frame k's capture, call 2k + 1 its end of
// conversion 4 ms later; captures are 33 333 us apart.
std::atomic<uint32_t> clock_base{1000};
std::atomic<uint32_t> clock_calls{0};
// Relies on the loop asking for the time exactly twice a frame, since one extra call would shift
// all later frames. From base 1000 the calls return 1000, 5000, 34333 and 38333.
uint32_t fake_clock() {
    uint32_t k = clock_calls++;
    return clock_base.load() + (k / 2) * 33333u + (k % 2 ? 4000u : 0u);
}

class ProgramLoop : public testing::Test {
  protected:
    void SetUp() override {
        // Stopping first means that no program thread is using the hooks and files replaced below.
        rk_program_stop();
        sim::faults_set("");
        set_monotonic_us_source(nullptr);
        set_output_buffer_allocator(nullptr);
        board().remove_models();
        board().write_model("yolov5.rknn", detector_model());
        board().root.write_file("userdata/model/labels.txt", "a\nb\nc\nd\ne\nf\n");
        sim::trace_clear();
    }
    // Runs after a failed ASSERT too, so a program that a test left running is stopped before the
    // hooks are put back.
    void TearDown() override {
        rk_program_stop();
        sim::faults_set("");
        set_monotonic_us_source(nullptr);
        set_output_buffer_allocator(nullptr);
    }

    // Waits until the loop has printed n conversion lines.
    static bool wait_converted(const FdCapture &out, size_t n) {
        // Each poll reads the whole captured text again. "ms, " marks a conversion line, because a
        // rate line such as "30.00, fps" does not contain it.
        return wait_until(
            [&] {
                size_t c = 0;
                for (const std::string &l : timing_lines(out.text())) c += l.find("ms, ") != std::string::npos;
                return c >= n;
            },
            60s);
    }
};

TEST_F(ProgramLoop, LedGoesOnForTheProgramAndOffAfterIt) {
    const char *files[] = {"export", "unexport", "pwm0/period", "pwm0/duty_cycle", "pwm0/polarity", "pwm0/enable"};
    // The dash marks a file as untouched, so the test can tell later that unexport was not written
    // during the run.
    for (const char *f : files) board().root.write_file(std::string("sys/class/pwm/pwmchip0/") + f, "-\n");

    ASSERT_EQ(rk_program_start(), 0);
    // The checks below do not wait: they count on enable being the last file written when the LED
    // goes on.
    ASSERT_TRUE(wait_until([] { return led_file("pwm0/enable") == "1\n"; }, 30s));
    EXPECT_EQ(led_file("export"), "0\n");
    EXPECT_EQ(led_file("pwm0/period"), "10000\n");
    EXPECT_EQ(led_file("pwm0/duty_cycle"), "5000\n");
    EXPECT_EQ(led_file("pwm0/polarity"), "normal\n");
    EXPECT_EQ(led_file("unexport"), "-\n") << "still exported while running";

    EXPECT_EQ(rk_program_stop(), 0);
    // Read without a wait, so the LED must be off by the time the stop returns.
    EXPECT_EQ(led_file("pwm0/enable"), "0\n");
    EXPECT_EQ(led_file("unexport"), "0\n");
}

TEST_F(ProgramLoop, LedGoesOffWhenSetUpFails) {
    board().root.write_file("sys/class/pwm/pwmchip0/export", "-\n");
    board().root.write_file("sys/class/pwm/pwmchip0/unexport", "-\n");
    sim::faults_set("rknn_init=-6");
    ASSERT_EQ(rk_program_start(), 0);
    ASSERT_TRUE(wait_status(-1, 30s));
    // The flag can read -1 before the LED files are written, so they get a wait of their own.
    // unexport is awaited because it comes after enable, which is then read directly.
    ASSERT_TRUE(wait_until([] { return led_file("unexport") == "0\n"; }, 30s));
    EXPECT_EQ(led_file("export"), "0\n") << "turned on before the model was loaded";
    EXPECT_EQ(led_file("pwm0/enable"), "0\n");
}

// Rate and conversion lines: 0.00 first, then 30.00 fps and 33.33 ms for
// captures 33 333 us apart, also when the 32-bit counters wrap; a later run
// measures from the previous run's last frame.
TEST_F(ProgramLoop, TimingLinesFromTheFakeClock) {
    struct TimingCase {
        const char *name;
        uint32_t base;
        bool classifier;
    };
    // In the third row the second capture is base + 33333, which wraps to 13332; the unsigned
    // difference is still 33333, so the printed rate does not change. In the fourth row the second
    // capture stays below the limit and the third wraps to 16665.
    const TimingCase cases[] = {
        {"detector", 1000, false},
        {"classifier", 5000000, true},
        {"counters wrap at the second frame", 0xFFFFFFFFu - 20000u, false},
        {"counters wrap at the third frame", 0xFFFFFFFFu - 50000u, true},
    };
    for (const TimingCase &c : cases) {
        SCOPED_TRACE(c.name);
        board().remove_models();
        if (c.classifier)
            board().write_model("mobilenet.rknn", classifier_model());
        else
            board().write_model("yolov5.rknn", detector_model());
        const std::string conv = c.classifier ? "ms, NC1HWC2_int8_to_NCHW_float" : "ms, NC1HWC2_int8_to_NCHW_int8";

        // The timing state outlives a run. Without this reset, a case would measure its first
        // frame from the last frame of the case before and not print 0.00.
        frame_timing_reset();
        clock_base = c.base;
        clock_calls = 0;
        set_monotonic_us_source(fake_clock);
        std::vector<std::string> first, second;
        {
            FdCapture out(1);
            ASSERT_EQ(rk_program_start(), 0);
            // Kept in a variable and asserted only at the end of the block, so that the program is
            // stopped and the output read even when the wait fails.
            bool ok = wait_converted(out, 3);
            rk_program_stop();
            first = timing_lines(out.text());
            ASSERT_TRUE(ok);
        }
        {
            FdCapture out(1);
            // clock_calls is not reset here, so the fake time goes on where the first run left it
            // and this run's first frame comes 33 333 us after that run's last.
            ASSERT_EQ(rk_program_start(), 0);
            bool ok = wait_converted(out, 1);
            rk_program_stop();
            second = timing_lines(out.text());
            ASSERT_TRUE(ok);
        }
        set_monotonic_us_source(nullptr);

        // 1 000 000 / 33 333 prints as 30.00. The conversion line shows the 33.33 ms from one
        // frame to the next, not the 4 ms between a frame's capture and its conversion.
        const std::vector<std::string> want = {"0.00, fps", "0.00" + conv, "30.00, fps", "33.33" + conv,
                                               "30.00, fps", "33.33" + conv};
        // The loop may finish more frames before the stop takes effect, so only the first six
        // lines are compared.
        ASSERT_GE(first.size(), want.size());
        EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 6), want);
        ASSERT_GE(second.size(), 2u);
        EXPECT_EQ(second[0], "30.00, fps") << "not reset by a new start";
        EXPECT_EQ(second[1], "33.33" + conv);
    }
}

// A stop that arrives while an iteration runs: that frame is still converted,
// inferred and handed to a stage; the model is released only after it.
// The stop comes from a web worker: it holds program_cmd_mtx while it joins.
std::thread stopper;
std::atomic<bool> stopper_started{false};
std::atomic<uint32_t> stop_clock_calls{0};
// Runs on the program thread. Calls 0 to 3 belong to the first two frames; on call 4 it starts
// another thread that stops the program, and waits until the run flag is 0 before the iteration
// goes on. The stop needs a thread of its own because it joins the very thread that is waiting
// here.
uint32_t stopping_clock() {
    uint32_t k = stop_clock_calls++;
    if (k == 4) {  // the third frame's capture
        stopper = std::thread([] {
            std::lock_guard<std::mutex> lock(program_cmd_mtx);
            rk_program_stop();
        });
        // Set after stopper has been assigned, so a test that reads true can join it without
        // racing with the assignment.
        stopper_started = true;
        wait_until([] { return yolov5_thread_run == 0; }, 30s, 1ms);
    }
    return 1000u + k * 1000u;
}

TEST_F(ProgramLoop, StopDuringAnIterationStillHandsItsFrameToAStage) {
    stop_clock_calls = 0;
    stopper_started = false;
    set_monotonic_us_source(stopping_clock);
    std::vector<std::string> lines;
    {
        FdCapture out(1);
        {
            // The block gives the lock back right after the start. Held any longer, it would keep
            // the stopper thread from reaching its stop.
            std::lock_guard<std::mutex> lock(program_cmd_mtx);
            ASSERT_EQ(rk_program_start(), 0);
        }
        ASSERT_TRUE(wait_until([] { return stopper_started.load(); }, 60s));
        // The stopper ends only after its stop has returned, so the output and the trace read
        // below are complete.
        stopper.join();
        lines = timing_lines(out.text());
    }
    EXPECT_EQ(rk_program_status(), 0);
    EXPECT_EQ(lines.size(), 6u) << "three frames, each with both lines";

    std::vector<std::string> trace = sim::trace_lines();
    FrameLedger ledger = frame_ledger(trace);
    ASSERT_EQ(ledger.taken.size(), 3u);
    // The trailing space keeps frame=1 from matching frame=12.
    const std::string last = "frame=" + std::to_string(ledger.taken.back()) + " ";
    // trace.size() stands for not found, so a missing send or release of the last frame fails the
    // comparisons below.
    size_t sent = trace.size(), released = trace.size(), destroyed = trace.size();
    for (size_t i = 0; i < trace.size(); ++i) {
        if (trace[i].rfind("RK_MPI_VENC_SendFrame ", 0) == 0 && trace[i].find(last) != std::string::npos) sent = i;
        if (trace[i].rfind("RK_MPI_VI_ReleaseChnFrame ", 0) == 0 && trace[i].find(last) != std::string::npos)
            released = i;
        if (trace[i].rfind("rknn_destroy ", 0) == 0) destroyed = i;
    }
    EXPECT_LT(sent, trace.size()) << "the stage sent the last frame to the encoder";
    EXPECT_LT(released, destroyed) << "the stage finished before the model was released";
    // Three runs for three frames: the frame under way was still inferred, and no fourth one
    // began.
    EXPECT_EQ(calls_of(trace, "rknn_run").size(), 3u);
    expect_each_frame_released_once(trace);
}

// Allocation failure for the n-th output buffer.
std::atomic<int> alloc_calls{0};
std::atomic<size_t> failed_size{0};
// Fails the fifth call only and records its size, which the expected message needs.
void *fail_fifth_alloc(size_t n) {
    if (++alloc_calls == 5) {
        failed_size = n;
        return nullptr;
    }
    return std::malloc(n);
}

struct FailureCase {
    const char *name;
    std::function<void(sim::SimModel &)> tweak;
    const char *faults;
    void *(*allocator)(size_t);
    // A function and not a string, because the size in the buffer row is known only after the
    // allocation has failed.
    std::function<std::string()> message;
    int final_status;
};

TEST_F(ProgramLoop, EachFailureEndsTheLoopWithItsTextAndStatus) {
    auto none = [](sim::SimModel &) {};
    // Only the failed output query ends with -1, as a failed rknn_init does. The other three end
    // with 0, the value that a stopped program also has.
    const std::vector<FailureCase> cases = {
        {"colour conversion fails", none, "imcvtcolor_t=-3@3", nullptr, [] { return std::string("imcvtcolor error -3\n"); }, 0},
        {"inference fails", [](sim::SimModel &m) { m.faults.run = -1; m.faults.run_at = 3; }, "", nullptr,
         [] { return std::string("rknn run error -1\n"); }, 0},
        {"output query fails", [](sim::SimModel &m) { m.faults.query_output = -8; m.faults.query_output_at = 2; }, "",
         nullptr, [] { return std::string("rknn_query fail! ret=-8\n"); }, -1},
        {"output buffer unavailable", none, "", fail_fifth_alloc,
         [] { return "output buffer malloc fail! size=" + std::to_string(failed_size.load()) + "\n"; }, 0},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so that one row's tweak does not carry over into the next.
        sim::SimModel m = detector_model();
        c.tweak(m);
        board().write_model("yolov5.rknn", m);
        sim::faults_set(c.faults);
        alloc_calls = 0;
        set_output_buffer_allocator(c.allocator);
        sim::trace_clear();
        std::string log;
        {
            FdCapture err(2);
            ASSERT_EQ(rk_program_start(), 0);
            bool ended = wait_until([] { return rk_program_status() != 1; }, 60s);
            log = err.text();
            ASSERT_TRUE(ended);
        }
        EXPECT_EQ(rk_program_status(), c.final_status);
        // Comparing the whole list means that the thread logs this one text and nothing else.
        EXPECT_EQ(log_messages(log, "program_thread_func"), std::vector<std::string>{c.message()});

        std::vector<std::string> trace = sim::trace_lines();
        expect_each_frame_released_once(trace);
        FrameLedger ledger = frame_ledger(trace);
        ASSERT_FALSE(ledger.taken.empty());
        // The loop ends at the failure, so the last frame taken is the one that failed.
        const std::string failed = "frame=" + std::to_string(ledger.taken.back()) + " ";
        for (const std::string &l : calls_of(trace, "RK_MPI_VENC_SendFrame"))
            EXPECT_EQ(l.find(failed), std::string::npos) << "the failed frame went to a stage: " << l;
        // Checked before the stop and without a wait: the model and its memory must be gone once
        // the flag has left 1.
        EXPECT_EQ(sim::npu_live_contexts(), 0u);
        EXPECT_EQ(sim::npu_live_mems(), 0u);
        EXPECT_TRUE(wait_until([] { return led_file("pwm0/enable") == "0\n"; }, 30s));
        // A stop after the loop has ended by itself still returns 0, and it brings a flag of -1
        // back to 0.
        EXPECT_EQ(rk_program_stop(), 0);
        EXPECT_EQ(rk_program_status(), 0);
        set_output_buffer_allocator(nullptr);
        sim::faults_set("");
    }
}

TEST_F(ProgramLoop, CaptureFailureIsLoggedAndTheLoopGoesOn) {
    sim::faults_set("RK_MPI_VI_GetChnFrame=0xA000800E#2");
    std::string log;
    size_t lines = 0;
    {
        FdCapture err(2);
        FdCapture out(1);
        ASSERT_EQ(rk_program_start(), 0);
        bool ok = wait_converted(out, 4);
        lines = timing_lines(out.text()).size();
        log = err.text();
        EXPECT_TRUE(ok);
        EXPECT_EQ(rk_program_status(), 1);
        rk_program_stop();
    }
    // Four conversion lines come with four rate lines, which makes at least 8.
    EXPECT_GE(lines, 8u);
    // A single failed capture gives one line and no count line after it.
    EXPECT_EQ(log_messages(log, "program_thread_func"), std::vector<std::string>{"RK_MPI_VI_GetChnFrame timeout a000800e"});
    expect_each_frame_released_once(sim::trace_lines());
}

// A capture that fails on every call: retried after a pause, logged once and
// then as a count at most once a second, every failure counted; the loop
// goes on as soon as captures succeed again, and reports the last count.
TEST_F(ProgramLoop, RepeatingCaptureFailureIsPacedAndCounted) {
    const std::string first = "RK_MPI_VI_GetChnFrame timeout a000800e";
    const std::regex count_line("RK_MPI_VI_GetChnFrame timeout a000800e repeated ([0-9]+) times\n");
    std::string log;
    double failing_ms = 0;
    {
        FdCapture err(2);
        FdCapture out(1);
        sim::faults_set("RK_MPI_VI_GetChnFrame=0xA000800E");
        const auto from = std::chrono::steady_clock::now();
        ASSERT_EQ(rk_program_start(), 0);
        std::this_thread::sleep_for(2500ms);
        sim::faults_set("");
        // Measured from before the start until after the fault is cleared, so it covers all of the
        // failing time and the upper limits below hold on a slow machine too.
        failing_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
        const bool ok = wait_converted(out, 2);
        log = err.text();
        rk_program_stop();
        ASSERT_TRUE(ok) << "no frame after the captures came back";
    }
    size_t failures = 0;
    for (const std::string &l : calls_of(sim::trace_lines(), "RK_MPI_VI_GetChnFrame")) failures += result_of(l) != 0;
    ASSERT_GE(failures, 2u);
    // 2500 ms of failing allows at most 250 + 1 failed captures.
    EXPECT_LE(failures, static_cast<size_t>(failing_ms / 10) + 1) << "retries faster than one per 10 ms";

    const std::vector<std::string> messages = log_messages(log, "program_thread_func");
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], first);
    // Room for the first line, one count a second and the last count: 2500 ms allows 2 + 2 = 4
    // lines.
    EXPECT_LE(messages.size(), static_cast<size_t>(failing_ms / 1000) + 2) << "more than a count line a second";
    // Starts at 1 for the first line, which carries no number. Each count line covers the failures
    // since the line before it, so counts of 90 and 60 would stand for 151 failures in all.
    size_t counted = 1;
    for (size_t i = 1; i < messages.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(messages[i], m, count_line)) << messages[i];
        counted += std::stoul(m[1]);
    }
    EXPECT_EQ(counted, failures) << "every failed capture is in the log's counts";
    expect_each_frame_released_once(sim::trace_lines());
}

// The frame loop's output buffers come from the output pool: after the
// first frames no new block is allocated, every buffer taken is given back
// once, and a stopped program holds none.
TEST_F(ProgramLoop, OutputBuffersAreRecycledFrameAfterFrame) {
    // The pool's totals run on from test to test, so the taken, allocated and returned figures are
    // compared as differences. held and idle are current amounts and must be 0.
    const output_pool_counts_t before = output_pool_counts();
    {
        FdCapture out(1);
        ASSERT_EQ(rk_program_start(), 0);
        const bool ok = wait_converted(out, 30);
        rk_program_stop();
        ASSERT_TRUE(ok);
    }
    const output_pool_counts_t after = output_pool_counts();
    // 30 frames with three detector outputs each take at least 90 buffers.
    EXPECT_GE(after.taken - before.taken, 90u);
    EXPECT_LE(after.allocated - before.allocated, 6u) << "two frames' buffers (the stage's and the loop's) at most";
    EXPECT_EQ(after.given_back - before.given_back, after.taken - before.taken);
    EXPECT_EQ(after.double_returns, before.double_returns);
    EXPECT_EQ(after.held, 0u);
    EXPECT_EQ(after.idle, 0u) << "the pool keeps output memory after the program ended";
}

// Both model kinds run frame after frame; each frame goes to one stage and
// back to the camera exactly once, and the NPU is left with nothing.
TEST_F(ProgramLoop, DetectorAndClassifierRunFrameAfterFrame) {
    struct RunCase {
        const char *file;
        sim::SimModel model;
        int model_type;
        const char *conv;
    };
    const RunCase cases[] = {
        {"yolov5.rknn", detector_model(), 2, "ms, NC1HWC2_int8_to_NCHW_int8"},
        {"mobilenet.rknn", classifier_model(), 0, "ms, NC1HWC2_int8_to_NCHW_float"},
    };
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.file);
        board().remove_models();
        board().write_model(c.file, c.model);
        sim::trace_clear();
        std::vector<std::string> lines;
        {
            FdCapture out(1);
            ASSERT_EQ(rk_program_start(), 0);
            bool ok = wait_converted(out, 6);
            rk_program_stop();
            lines = timing_lines(out.text());
            ASSERT_TRUE(ok);
        }
        EXPECT_EQ(model_type, c.model_type);
        // The detector's stage stores a list of boxes, the classifier's a
        // flat score vector.
        std::string json;
        {
            // Read directly under its lock, because rk_program_result() answers "-1" once the
            // program is stopped.
            std::lock_guard<std::mutex> lock(json_mtx);
            json = json_result;
        }
        ASSERT_GE(json.size(), 2u);
        // An empty list, "[]", would fail here, so the simulated detector has to yield at least
        // one box.
        if (c.model_type == 2)
            EXPECT_EQ(json.compare(0, 2, "[["), 0) << json;
        else
            EXPECT_TRUE(json[0] == '[' && std::isdigit(static_cast<unsigned char>(json[1]))) << json;
        // An odd count would mean that the stop had cut a frame off between its rate line and its
        // conversion line.
        ASSERT_EQ(lines.size() % 2, 0u);
        for (size_t i = 0; i < lines.size(); i += 2) {
            EXPECT_NE(lines[i].find(", fps"), std::string::npos) << lines[i];
            EXPECT_NE(lines[i + 1].find(c.conv), std::string::npos) << lines[i + 1];
        }
        std::vector<std::string> trace = sim::trace_lines();
        expect_each_frame_released_once(trace);
        // Equal counts mean that no frame was dropped between the camera and the encoder, the last
        // one before the stop included.
        EXPECT_EQ(calls_of(trace, "RK_MPI_VENC_SendFrame").size(), frame_ledger(trace).taken.size());
        EXPECT_EQ(sim::npu_live_contexts(), 0u);
        EXPECT_EQ(sim::npu_live_mems(), 0u);
    }
}

}  // namespace
