// SPDX-License-Identifier: MIT
// Media teardown: everything released in the reverse order of bring-up,
// each failure logged and the next step taken all the same.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "globals.h"
#include "media.h"
#include "media_log_match.h"
#include "media_test_board.h"
#include "media_trace.h"
#include "program.h"
#include "wait.h"
#include "sim_faults.h"
#include "sim_trace.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kTeardown = {
    "RK_MPI_RGN_DetachFromChn", "RK_MPI_RGN_Destroy",     "RK_MPI_SYS_UnBind",
    "RK_MPI_VI_DisableChn",     "RK_MPI_VENC_StopRecvFrame", "RK_MPI_VENC_DestroyChn",
    "RK_MPI_VI_DisableDev",     "rk_aiq_uapi2_sysctl_stop",  "rk_aiq_uapi2_sysctl_deinit",
    "RK_MPI_SYS_Exit"};

class MediaTeardown : public testing::Test {
  protected:
    void SetUp() override {
        sim::faults_set("");
        media_set_users_stop(rk_program_stop);  // as main() wires it
        ASSERT_EQ(rk_init(), 0);
        uart_fd_ = serial_port;
        ASSERT_GE(fcntl(uart_fd_, F_GETFD), 0);
        sim::trace_clear();
    }
    void TearDown() override { sim::faults_set(""); }

    media_test::TestBoard board_;
    int uart_fd_ = -1;
};

TEST_F(MediaTeardown, ReleasesInTheReverseOrderOfBringUp) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(rk_deinit(), 0);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(trace_calls(sim::trace_lines()), kTeardown);
    EXPECT_EQ(fcntl(uart_fd_, F_GETFD), -1);  // the serial port is closed
    EXPECT_EQ(stVencStream.pstPack, nullptr);
    EXPECT_EQ(aiq_ctx, nullptr);
    auto unbind = trace_lines_of(sim::trace_lines(), "RK_MPI_SYS_UnBind");
    ASSERT_EQ(unbind.size(), 1u);
    EXPECT_EQ(unbind[0].rfind("RK_MPI_SYS_UnBind (8,0,1) (4,0,0) ", 0), 0u) << unbind[0];
}

// With no program running the run flag is cleared and nothing is waited for.
TEST_F(MediaTeardown, ClearsTheRunFlagWhenNoProgramRuns) {
    yolov5_thread_run = -1;  // a program thread that ended on its own, already joined
    EXPECT_EQ(rk_deinit(), 0);
    EXPECT_EQ(yolov5_thread_run.load(), 0);
}

// A running program is stopped and joined before anything is released:
// after the first teardown call no other call is made.
TEST_F(MediaTeardown, StopsARunningProgramBeforeReleasingAnything) {
    for (const char *f : {"yolov5.rknn", "labels.txt"}) {
        std::ifstream in(std::string(VISIOND_SOURCE_DIR) + "/board/models/" + f, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        ASSERT_FALSE(ss.str().empty()) << f;
        board_.root.write_file(std::string("userdata/model/") + f, ss.str());
    }
    ASSERT_EQ(rk_program_start(), 0);
    // Frames are flowing through the whole road.
    ASSERT_TRUE(wait_until(
        [] {
            auto calls = trace_calls(sim::trace_lines());
            return std::count(calls.begin(), calls.end(), "RK_MPI_VENC_SendFrame") >= 3;
        },
        scaled(60s)));
    EXPECT_EQ(rk_deinit(), 0);
    EXPECT_FALSE(yolov5_thread.joinable());
    EXPECT_EQ(yolov5_thread_run.load(), 0);

    auto calls = trace_calls(sim::trace_lines());
    auto first = std::find(calls.begin(), calls.end(), kTeardown.front());
    ASSERT_NE(first, calls.end());
    EXPECT_EQ(std::vector<std::string>(first, calls.end()), kTeardown);
}

TEST_F(MediaTeardown, EveryFailureIsLoggedAndTheNextStepTaken) {
    sim::faults_set(
        "RK_MPI_RGN_DetachFromChn=0xA0038001,RK_MPI_RGN_Destroy=0xA0038002,RK_MPI_SYS_UnBind=0xA0028003,"
        "RK_MPI_VI_DisableChn=0xA0088004,RK_MPI_VENC_StopRecvFrame=0xA0048005,RK_MPI_VENC_DestroyChn=0xA0048006,"
        "RK_MPI_VI_DisableDev=0xA0088007,rk_aiq_uapi2_sysctl_stop=-1,RK_MPI_SYS_Exit=0xA0028009");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(rk_deinit(), 0);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(trace_calls(sim::trace_lines()), kTeardown);
    EXPECT_EQ(out, "rk_aiq_uapi2_sysctl_stop  failed\n");
    struct Line {
        const char *statement, *message;
    };
    for (const Line &l : {Line{"\"RK_MPI_RGN_DetachFromChn fail", "RK_MPI_RGN_DetachFromChn fail a0038001\n"},
                          Line{"\"RK_MPI_RGN_Destroy fail", "RK_MPI_RGN_Destroy fail a0038002\n"},
                          Line{"\"RK_MPI_SYS_UnBind fail", "RK_MPI_SYS_UnBind fail a0028003\n"},
                          Line{"\"RK_MPI_VI_DisableChn:", "RK_MPI_VI_DisableChn:a0088004\n"},
                          Line{"\"RK_MPI_VENC_StopRecvFrame:", "RK_MPI_VENC_StopRecvFrame:a0048005\n"},
                          Line{"\"RK_MPI_VENC_DestroyChn fail", "RK_MPI_VENC_DestroyChn fail a0048006\n"},
                          Line{"\"RK_MPI_VI_DisableDev fail", "RK_MPI_VI_DisableDev fail a0088007\n"}})
        EXPECT_TRUE(has_logged(log, "rk_deinit", "service/media/media_deinit.cpp", l.statement, l.message))
            << l.message << " missing in:\n"
            << log;
    EXPECT_EQ(fcntl(uart_fd_, F_GETFD), -1);
    EXPECT_EQ(stVencStream.pstPack, nullptr);
    // The platform was left half up by the failed calls; take it down for
    // the next test.
    sim::faults_set("");
    sim::media_reset();
}

}  // namespace
