// SPDX-License-Identifier: MIT
// Starts, stops, status and result calls from several threads at once while
// frames flow: no deadlock, never more than one program thread, and nothing
// left held or alive afterwards.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controller_hooks.h"
#include "globals.h"
#include "npu_control.h"
#include "output_pool.h"
#include "program.h"
#include "program_test_support.h"
#include "sim_faults.h"
#include "wait.h"

using namespace program_test;
using namespace std::chrono_literals;
using testing_support::wait_until;

namespace {

const auto *const kEnv = testing::AddGlobalTestEnvironment(new ProgramMediaUp);

std::atomic<int> live_programs{0};
std::atomic<int> most_programs{0};

// Creates program threads as the controller does, counting how many run.
std::thread counting_creator(void (*body)()) {
    return std::thread([body] {
        int now = ++live_programs;
        int seen = most_programs.load();
        while (now > seen && !most_programs.compare_exchange_weak(seen, now)) {
        }
        body();
        --live_programs;
    });
}

TEST(ProgramStorm, ConcurrentCommandsWhileFramesFlow) {
    ProgramBoard &board = ProgramMediaUp::board();
    board.remove_models();
    board.write_model("yolov5.rknn", detector_model());
    board.root.write_file("userdata/model/labels.txt", "a\nb\nc\nd\ne\nf\n");
    set_program_thread_creator(counting_creator);
    const sim::CameraCounts before = sim::camera_counts();
    const output_pool_counts_t pool_before = output_pool_counts();
    // Frames flow before the storm begins.
    ASSERT_EQ(rk_program_start(), 0);
    ASSERT_TRUE(wait_until([&] { return sim::camera_counts().taken >= before.taken + 2; }, 60s));

    // Two web workers sending start and stop commands, two polling status
    // and result as a browser does.
    constexpr int kCommanders = 2;
    constexpr int kPollers = 2;
    constexpr int kCommandsEach = 30;
    std::atomic<int> finished{0};
    std::atomic<int> bad_answers{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kCommanders; ++w) {
        workers.emplace_back([w, &finished, &bad_answers] {
            std::mt19937 rng(100 + w);
            for (int i = 0; i < kCommandsEach; ++i) {
                int started = -1;
                {
                    std::lock_guard<std::mutex> lock(program_cmd_mtx);
                    if (rng() % 3 != 0) {
                        started = rk_program_start();
                        if (started != 0 && started != -1) ++bad_answers;
                    } else if (rk_program_stop() != 0) {
                        ++bad_answers;
                    }
                }
                // Now and then let the new program reach its frames (on a
                // slow machine its set-up can take longer than the pauses).
                if (started == 0 && rng() % 4 == 0) {
                    const uint64_t taken = sim::camera_counts().taken;
                    wait_until([&] { return sim::camera_counts().taken > taken; }, 5s);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 120));
            }
            ++finished;
        });
    }
    for (int w = 0; w < kPollers; ++w) {
        workers.emplace_back([w, &finished, &bad_answers] {
            std::mt19937 rng(200 + w);
            while (finished < kCommanders) {
                int s = rk_program_status();
                if (s != 0 && s != 1 && s != -1) ++bad_answers;
                rk_program_result();
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
            }
        });
    }
    // A user replacing the model file now and then, or deleting it.
    std::thread uploader([&board, &finished] {
        std::mt19937 rng(7);
        while (finished < kCommanders) {
            if (rng() % 3 == 0)
                board.remove_models();
            else
                board.write_model("yolov5.rknn", detector_model());
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 30));
        }
    });

    if (!wait_until([&] { return finished == kCommanders; }, 240s)) {
        std::fprintf(stderr, "program storm: commands still blocked after the deadline (deadlock?)\n");
        std::abort();
    }
    for (std::thread &t : workers) t.join();
    uploader.join();

    board.write_model("yolov5.rknn", detector_model());
    {
        std::lock_guard<std::mutex> lock(program_cmd_mtx);
        rk_program_stop();
    }
    set_program_thread_creator(nullptr);

    EXPECT_EQ(bad_answers.load(), 0);
    EXPECT_LE(most_programs.load(), 1) << "two program threads ran at once";
    EXPECT_GE(most_programs.load(), 1) << "no program ever ran";
    EXPECT_EQ(live_programs.load(), 0);
    EXPECT_EQ(rk_program_status(), 0);
    EXPECT_FALSE(yolov5_thread.joinable());
    const sim::CameraCounts after = sim::camera_counts();
    EXPECT_EQ(after.held, 0u);
    EXPECT_EQ(after.taken - before.taken, after.released - before.released) << "every frame taken went back";
    EXPECT_EQ(sim::npu_live_contexts(), 0u);
    EXPECT_EQ(sim::npu_live_mems(), 0u);
    // Output buffers, counted the same way: every one taken came back once.
    const output_pool_counts_t pool_after = output_pool_counts();
    EXPECT_GT(pool_after.taken, pool_before.taken);
    EXPECT_EQ(pool_after.taken - pool_before.taken, pool_after.given_back - pool_before.given_back);
    EXPECT_EQ(pool_after.double_returns, pool_before.double_returns);
    EXPECT_EQ(pool_after.held, 0u);

    // And it still works afterwards.
    ASSERT_EQ(rk_program_start(), 0);
    const uint64_t taken = sim::camera_counts().taken;
    EXPECT_TRUE(wait_until([&] { return sim::camera_counts().taken >= taken + 2; }, 60s));
    EXPECT_EQ(rk_program_stop(), 0);
}

}  // namespace
