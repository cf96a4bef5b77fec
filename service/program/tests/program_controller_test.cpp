// SPDX-License-Identifier: MIT
// The program controller against the real frame loop on the simulated board:
// its state table, the result text, restarts, and a thread that cannot be
// created.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "controller_hooks.h"
#include "frame_timing.h"
#include "globals.h"
#include "npu_control.h"
#include "program.h"
#include "program_test_support.h"
#include "sim_faults.h"
#include "sim_trace.h"
#include "wait.h"

using namespace program_test;
using namespace std::chrono_literals;
using testing_support::wait_until;

namespace {

// Drives the controller through its public calls and judges it from outside: by the run flag, the
// simulator's call trace, the camera's frame count, the NPU's live contexts and the captured log.
// The fixture stops any program and resets faults, hooks and model files around each test, so a
// test begins at flag 0 with a detector file in place. The program runs on its own thread, so
// progress is awaited with a deadline, and the shared result text is written under json_mtx. The
// environment is registered during static initialisation, before the tests run, and gtest owns it.
const auto *const kEnv = testing::AddGlobalTestEnvironment(new ProgramMediaUp);

ProgramBoard &board() { return ProgramMediaUp::board(); }

void write_detector() { board().write_model("yolov5.rknn", detector_model()); }

// Counts from the moment of the call, so earlier frames do not satisfy the wait: with 10 taken and
// more = 2 it returns true at 12, or false after 60 s.
bool wait_frames_taken(uint64_t more) {
    uint64_t start = sim::camera_counts().taken;
    return wait_until([&] { return sim::camera_counts().taken >= start + more; }, 60s);
}

void store_result(const std::string &text) {
    std::lock_guard<std::mutex> lock(json_mtx);
    json_result = text;
}

class ProgramController : public testing::Test {
  protected:
    void SetUp() override {
        // The stop comes first, so that no program thread is running while the faults, hooks and
        // model files below are changed.
        rk_program_stop();
        sim::faults_set("");
        set_program_thread_creator(nullptr);
        set_monotonic_us_source(nullptr);
        board().remove_models();
        write_detector();
        sim::trace_clear();
    }
    void TearDown() override {
        rk_program_stop();
        sim::faults_set("");
        set_program_thread_creator(nullptr);
        set_monotonic_us_source(nullptr);
    }

    // Brings the controller into run-flag state `state` (0, 1 or -1).
    static void enter(int state) {
        rk_program_stop();
        if (state == 0) return;
        // The start still returns 0 with this fault; the failed rknn_init shows only later, when
        // the flag turns -1.
        if (state == -1) sim::faults_set("rknn_init=-6#1");
        ASSERT_EQ(rk_program_start(), 0);
        if (state == 1) {
            ASSERT_TRUE(wait_frames_taken(2));
        } else {
            ASSERT_TRUE(wait_status(-1, 30s));
        }
        // Cleared only once the state is reached, so the event under test runs without the fault.
        sim::faults_set("");
    }
};

TEST_F(ProgramController, StateTable) {
    enum Event { kStartWithModel, kStartWithoutModel, kStop };
    struct Transition {
        int from;
        Event event;
        int result;
        int to;
    };
    // Three states by three events. A start with a model file ends at 1 from each state, a start
    // without one returns -1 and leaves the flag as it was, and a stop ends at 0.
    const Transition table[] = {
        {0, kStartWithModel, 0, 1},     {1, kStartWithModel, 0, 1},     {-1, kStartWithModel, 0, 1},
        {0, kStartWithoutModel, -1, 0}, {1, kStartWithoutModel, -1, 1}, {-1, kStartWithoutModel, -1, -1},
        {0, kStop, 0, 0},               {1, kStop, 0, 0},               {-1, kStop, 0, 0},
    };
    // Indexed by Event, so the order must match the enum.
    const char *events[] = {"start with a model file", "start without a model file", "stop"};
    for (const Transition &t : table) {
        SCOPED_TRACE(std::to_string(t.from) + ", " + events[t.event]);
        // Written again for each row, because the rows without a model delete it and enter() needs
        // it to reach 1 or -1.
        write_detector();
        enter(t.from);
        // A failed ASSERT inside enter() returns from enter() alone, so the state is checked here
        // before the event is applied.
        ASSERT_EQ(rk_program_status(), t.from);
        // Taken after enter(), so that inits made while reaching the state are not counted against
        // the event.
        const uint64_t inits_before = calls_of(sim::trace_lines(), "rknn_init").size();
        int result = 0;
        switch (t.event) {
            case kStartWithModel: result = rk_program_start(); break;
            case kStartWithoutModel:
                board().remove_models();
                result = rk_program_start();
                break;
            case kStop: result = rk_program_stop(); break;
        }
        EXPECT_EQ(result, t.result);
        // Read without a wait: the flag must hold its new value when the call returns.
        EXPECT_EQ(rk_program_status(), t.to);
        if (t.event == kStartWithoutModel) {
            EXPECT_EQ(calls_of(sim::trace_lines(), "rknn_init").size(), inits_before) << "nothing was started";
            if (t.from == 1) {
                EXPECT_TRUE(wait_frames_taken(2)) << "the running program goes on";
            }
        }
        if (t.event == kStartWithModel) {
            EXPECT_TRUE(wait_frames_taken(2)) << "the new program runs";
        }
        if (t.event == kStop) {
            EXPECT_FALSE(yolov5_thread.joinable());
            EXPECT_EQ(sim::npu_live_contexts(), 0u);
        }
    }
}

TEST_F(ProgramController, StartWhileRunningReplacesTheProgramAfterItEnded) {
    ASSERT_EQ(rk_program_start(), 0);
    ASSERT_TRUE(wait_frames_taken(2));
    ASSERT_EQ(rk_program_start(), 0);
    EXPECT_EQ(rk_program_status(), 1);
    ASSERT_TRUE(wait_frames_taken(2));
    std::vector<std::string> trace = sim::trace_lines();
    // trace.size() stands for not found. If no rknn_destroy is in the trace, destroy keeps that
    // value and the comparison below fails.
    size_t destroy = trace.size(), second_init = trace.size();
    int inits = 0;
    for (size_t i = 0; i < trace.size(); ++i) {
        if (trace[i].rfind("rknn_destroy ", 0) == 0 && destroy == trace.size()) destroy = i;
        if (trace[i].rfind("rknn_init ", 0) == 0 && ++inits == 2) second_init = i;
    }
    EXPECT_EQ(inits, 2);
    EXPECT_LT(destroy, second_init) << "the old model is released before the new one loads";
    EXPECT_EQ(sim::npu_live_contexts(), 1u);
}

// The result is "-1" while stopped, whatever is stored; while a program runs
// (or has failed) it is the stored text, which a new run empties at its start:
// an earlier run's result never shows as the new run's.
std::atomic<bool> gate_open{true};
std::atomic<bool> at_gate{false};
// Serves as the program's clock and holds its thread there until gate_open, for at most 60 s.
// at_gate tells the test that the thread has arrived.
uint32_t gated_clock() {
    at_gate = true;
    wait_until([] { return gate_open.load(); }, 60s, 1ms);
    return 1000;
}

TEST_F(ProgramController, ResultTextFollowsTheRunFlag) {
    store_result("previous run's text");
    EXPECT_EQ(rk_program_result(), "-1");

    gate_open = false;
    at_gate = false;
    set_monotonic_us_source(gated_clock);
    ASSERT_EQ(rk_program_start(), 0);
    ASSERT_TRUE(wait_until([] { return at_gate.load(); }, 30s));
    EXPECT_EQ(rk_program_status(), 1);
    EXPECT_EQ(rk_program_result(), "");
    // Opened before the stop, which would otherwise wait for the thread held in the clock.
    gate_open = true;
    rk_program_stop();
    set_monotonic_us_source(nullptr);

    sim::faults_set("rknn_init=-6");
    store_result("from an earlier run");
    ASSERT_EQ(rk_program_start(), 0);
    ASSERT_TRUE(wait_status(-1, 30s));
    EXPECT_EQ(rk_program_result(), "");
    EXPECT_EQ(rk_program_stop(), 0);
    EXPECT_EQ(rk_program_result(), "-1");
}

// Throws the same kind of error as the std::thread constructor does when the system has no thread
// to give.
std::thread refuse_thread(void (*)()) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }

TEST_F(ProgramController, StartThatCannotCreateItsThreadAnswersMinusOne) {
    ASSERT_EQ(rk_program_start(), 0);
    ASSERT_TRUE(wait_frames_taken(2));
    // Only the second start is refused, so the test also sees what becomes of a program that was
    // already running.
    set_program_thread_creator(refuse_thread);
    std::string log;
    int result;
    {
        FdCapture err(2);
        result = rk_program_start();
        log = err.text();
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(rk_program_status(), 0);
    EXPECT_FALSE(yolov5_thread.joinable());
    EXPECT_EQ(sim::npu_live_contexts(), 0u) << "the previous program was stopped first";
    std::vector<std::string> messages = log_messages(log, "rk_program_start");
    ASSERT_EQ(messages.size(), 1u) << log;
    EXPECT_EQ(messages[0].rfind("program thread create fail! ", 0), 0u) << messages[0];
    EXPECT_EQ(messages[0].back(), '\n');

    // The refusal must not stick: with the normal creator back, the next start works.
    set_program_thread_creator(nullptr);
    EXPECT_EQ(rk_program_start(), 0);
    EXPECT_EQ(rk_program_status(), 1);
}

}  // namespace
