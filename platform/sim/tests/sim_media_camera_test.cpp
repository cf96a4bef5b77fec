// SPDX-License-Identifier: MIT
// The simulated camera: device states, channel attributes, frame rate,
// the depth bound on held frames, blocking waits and releases.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sim_media_fixture.h"
#include "sim_memory.h"
#include "wait.h"

namespace {

using simtest::camera_attr;
using simtest::Media;
using testing_support::scaled;
using testing_support::wait_until;
using std::chrono::milliseconds;

using Camera = Media;

TEST_F(Camera, DeviceReportsNotConfiguredAndNotEnabledUntilSetUp) {
    ASSERT_EQ(RK_MPI_SYS_Init(), 0);
    VI_DEV_ATTR_S dev{};
    // Error codes such as 0xA000800E are negative as RK_S32, so results are cast to uint32_t
    // before they are compared with the RK_ERR constants.
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_VI_GetDevAttr(0, &dev)), RK_ERR_VI_NOT_CONFIG);
    // The enabled state comes back as the return code: 0 means enabled, and any other value means
    // not enabled.
    EXPECT_NE(RK_MPI_VI_GetDevIsEnable(0), 0);
    ASSERT_EQ(RK_MPI_VI_SetDevAttr(0, &dev), 0);
    EXPECT_EQ(RK_MPI_VI_GetDevAttr(0, &dev), 0);
    ASSERT_EQ(RK_MPI_VI_EnableDev(0), 0);
    EXPECT_EQ(RK_MPI_VI_GetDevIsEnable(0), 0);
    // Channel before the pipe binding: refused.
    VI_CHN_ATTR_S attr = camera_attr();
    ASSERT_EQ(RK_MPI_VI_SetChnAttr(0, 1, &attr), 0);
    EXPECT_NE(RK_MPI_VI_EnableChn(0, 1), 0);
}

TEST_F(Camera, PresetStartsDeviceInNamedState) {
    struct Case {
        const char *preset;
        bool configured, enabled;
    } cases[] = {{"configured", true, false}, {"enabled", false, true}, {"configured,enabled", true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.preset);
        // The preset is read when the device comes up, so each round resets the media state and
        // sets the variable before it calls RK_MPI_SYS_Init. Without the reset, the state of the
        // round before would carry over.
        sim::media_reset();
        setenv("VISIOND_SIM_VI_PRESET", c.preset, 1);
        ASSERT_EQ(RK_MPI_SYS_Init(), 0);
        VI_DEV_ATTR_S dev{};
        // Both sides are booleans: the call must succeed exactly when the preset names that state.
        // "enabled" alone therefore has to leave the device enabled yet still not configured.
        EXPECT_EQ(RK_MPI_VI_GetDevAttr(0, &dev) == 0, c.configured);
        EXPECT_EQ(RK_MPI_VI_GetDevIsEnable(0) == 0, c.enabled);
        if (c.enabled) {  // already bound, as the service's skip of the binding needs
            VI_CHN_ATTR_S attr = camera_attr();
            ASSERT_EQ(RK_MPI_VI_SetChnAttr(0, 1, &attr), 0);
            EXPECT_EQ(RK_MPI_VI_EnableChn(0, 1), 0);
        }
    }
}

TEST_F(Camera, ChannelAttributesAreCheckedLikeHardware) {
    ASSERT_EQ(RK_MPI_SYS_Init(), 0);
    struct Case {
        // The lambdas capture nothing, so they convert to plain function pointers. Each spoils one
        // field of attributes that are accepted unchanged at the end of the test, so the refusal
        // can only come from that field.
        const char *what;
        void (*change)(VI_CHN_ATTR_S *);
    } cases[] = {
        {"width", [](VI_CHN_ATTR_S *a) { a->stSize.u32Width = 1280; }},
        {"height", [](VI_CHN_ATTR_S *a) { a->stSize.u32Height = 720; }},
        {"format", [](VI_CHN_ATTR_S *a) { a->enPixelFormat = 5; }},
        {"depth 0", [](VI_CHN_ATTR_S *a) { a->u32Depth = 0; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VI_CHN_ATTR_S attr = camera_attr();
        c.change(&attr);
        EXPECT_EQ(static_cast<uint32_t>(RK_MPI_VI_SetChnAttr(0, 1, &attr)), RK_ERR_ILLEGAL_PARAM);
    }
    VI_CHN_ATTR_S good = camera_attr();
    // The attributes are good here, so it is channel number 2 that is refused.
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_VI_SetChnAttr(0, 2, &good)), RK_ERR_ILLEGAL_PARAM);
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_VI_SetChnAttr(0, 1, nullptr)), RK_ERR_NULL_PTR);
    EXPECT_EQ(RK_MPI_VI_SetChnAttr(0, 1, &good), 0);
}

TEST_F(Camera, CallsBeforeSystemInitAreRefused) {
    VI_DEV_ATTR_S dev{};
    // Before RK_MPI_SYS_Init the answer is RK_ERR_NOT_PERM; after it, an untouched device answers
    // RK_ERR_VI_NOT_CONFIG instead.
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_VI_GetDevAttr(0, &dev)), RK_ERR_NOT_PERM);
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_VI_EnableDev(0)), RK_ERR_NOT_PERM);
}

TEST_F(Camera, FramesArriveAtTheSetRate) {
    setenv("VISIOND_SIM_FPS", "15", 1);
    bring_up_camera();
    VIDEO_FRAME_INFO_S frame{};
    // The first frame is taken before the clock starts, so the time spent on bringing the camera
    // up is not measured. A time-out of -1 waits without limit.
    ASSERT_EQ(RK_MPI_VI_GetChnFrame(0, 1, &frame, -1), 0);
    ASSERT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 1, &frame), 0);
    auto start = std::chrono::steady_clock::now();
    uint32_t last_id = frame.stVFrame.u32TimeRef;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(RK_MPI_VI_GetChnFrame(0, 1, &frame, -1), 0);
        EXPECT_GT(frame.stVFrame.u32TimeRef, last_id);  // every wait gives a new frame
        last_id = frame.stVFrame.u32TimeRef;
        EXPECT_EQ(frame.stVFrame.u32Width, 640u);
        EXPECT_EQ(frame.stVFrame.u32Height, 480u);
        ASSERT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 1, &frame), 0);
    }
    // Ten frame periods at 15 a second are 0.67 s; a slow machine only adds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(500));
}

TEST_F(Camera, UserHoldsAtMostDepthFrames) {
    for (uint32_t depth : {1u, 3u}) {
        SCOPED_TRACE(depth);
        // Each depth needs a fresh camera, because the depth is part of the channel attributes
        // given at bring-up.
        sim::media_reset();
        bring_up_camera(depth);
        std::vector<VIDEO_FRAME_INFO_S> held(depth);
        for (auto &f : held) ASSERT_EQ(RK_MPI_VI_GetChnFrame(0, 1, &f, -1), 0);
        EXPECT_EQ(sim::camera_counts().held, depth);

        VIDEO_FRAME_INFO_S extra{};
        auto start = std::chrono::steady_clock::now();
        // A time-out of 0 must answer at once and 60 must wait its full time, both with the same
        // code. The clock started before both calls, so the 60 ms lower bound is met by the second
        // one alone.
        EXPECT_EQ(static_cast<uint32_t>(RK_MPI_VI_GetChnFrame(0, 1, &extra, 0)), RK_ERR_BUF_EMPTY);
        EXPECT_EQ(static_cast<uint32_t>(RK_MPI_VI_GetChnFrame(0, 1, &extra, 60)), RK_ERR_BUF_EMPTY);
        EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(60));

        ASSERT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 1, &held[0]), 0);
        // One release frees one place, so the next get succeeds even at depth 1, where held[0] was
        // the only frame. The long time-out is an upper limit only; the call returns when a frame
        // arrives.
        EXPECT_EQ(RK_MPI_VI_GetChnFrame(0, 1, &extra, scaled(milliseconds(5000)).count()), 0);
        EXPECT_NE(extra.stVFrame.pMbBlk, nullptr);
    }
}

TEST_F(Camera, BlockedWaitReturnsAfterARelease) {
    bring_up_camera();
    // Three frames use up the depth that bring_up_camera gives by default, so the fourth get has
    // to block.
    VIDEO_FRAME_INFO_S held[3];
    for (auto &f : held) ASSERT_EQ(RK_MPI_VI_GetChnFrame(0, 1, &f, -1), 0);
    std::atomic<bool> done{false};
    // Starts as a failure value, so the final check for 0 passes only if the waiter stored a
    // success.
    std::atomic<RK_S32> rc{-1};
    VIDEO_FRAME_INFO_S got{};
    std::thread waiter([&] {
        // The result is stored before the flag, so whoever sees done set also sees the final rc.
        rc = RK_MPI_VI_GetChnFrame(0, 1, &got, -1);
        done = true;
    });
    // At 15 frames a second, 150 ms spans two frame periods (133 ms). A new frame would be due by
    // then, so what keeps the waiter blocked is the depth and not the frame rate.
    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_FALSE(done) << "a fourth frame was handed out while three were held";
    // The middle frame goes back first: releases need not follow the order of the gets.
    ASSERT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 1, &held[1]), 0);
    EXPECT_TRUE(wait_until([&] { return done.load(); }, milliseconds(5000)));
    waiter.join();
    EXPECT_EQ(rc, 0);
    // Three held, one released and one handed to the waiter makes three again.
    EXPECT_EQ(sim::camera_counts().held, 3u);
}

TEST_F(Camera, ReleasingAFrameNotHeldIsAnError) {
    bring_up_camera();
    VIDEO_FRAME_INFO_S frame{};
    ASSERT_EQ(RK_MPI_VI_GetChnFrame(0, 1, &frame, -1), 0);
    ASSERT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 1, &frame), 0);
    // The record still names the same block after the first release, but the hold has ended, so a
    // second release must be refused.
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_VI_ReleaseChnFrame(0, 1, &frame)), RK_ERR_ILLEGAL_PARAM);
    // This record was never filled by a get, so it names no held frame.
    VIDEO_FRAME_INFO_S never{};
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_VI_ReleaseChnFrame(0, 1, &never)), RK_ERR_ILLEGAL_PARAM);
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_VI_ReleaseChnFrame(0, 1, nullptr)), RK_ERR_NULL_PTR);
    // Only the one valid release counts; the three refused ones leave the counter alone.
    EXPECT_EQ(sim::camera_counts().released, 1u);
}

TEST_F(Camera, DisablingTheChannelWakesBlockedWaiters) {
    bring_up_camera();
    VIDEO_FRAME_INFO_S held[3];
    for (auto &f : held) ASSERT_EQ(RK_MPI_VI_GetChnFrame(0, 1, &f, -1), 0);
    // Starts at 0, the success value, so the check for a non-zero result passes only if the waiter
    // stored an error.
    std::atomic<RK_S32> rc{0};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        VIDEO_FRAME_INFO_S f{};
        rc = RK_MPI_VI_GetChnFrame(0, 1, &f, -1);
        done = true;
    });
    // Gives the waiter time to get inside the call, so that the disable meets a wait in progress.
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_EQ(RK_MPI_VI_DisableChn(0, 1), 0);
    EXPECT_TRUE(wait_until([&] { return done.load(); }, milliseconds(5000)));
    waiter.join();
    EXPECT_NE(rc, 0);
    // Frames held across the disable stay the user's until released.
    for (auto &f : held) EXPECT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 1, &f), 0);
    EXPECT_NE(RK_MPI_VI_DisableChn(0, 1), 0);  // not enabled any more
}

TEST_F(Camera, FrameIdsAppearInTheTrace) {
    bring_up_camera();
    VIDEO_FRAME_INFO_S frame{};
    ASSERT_EQ(RK_MPI_VI_GetChnFrame(0, 1, &frame, -1), 0);
    ASSERT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 1, &frame), 0);
    // u32TimeRef is the frame id that the trace prints. The search compares whole lines, so
    // arguments, id and result must all match the expected text.
    std::string id = std::to_string(frame.stVFrame.u32TimeRef);
    std::vector<std::string> lines = sim::trace_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "RK_MPI_VI_GetChnFrame 0 1 frame=" + id + " -> 0x0"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "RK_MPI_VI_ReleaseChnFrame 0 1 frame=" + id + " -> 0x0"),
              lines.end());
}

// visiond traces every frame for as long as the board runs: the copy kept
// in memory holds the newest lines only.
TEST_F(Camera, TraceKeepsTheNewestLinesOnly) {
    bring_up_camera();
    VIDEO_FRAME_INFO_S frame{};
    ASSERT_EQ(RK_MPI_VI_GetChnFrame(0, 1, &frame, -1), 0);
    for (int i = 0; i < 10000; ++i) sim::trace("line %d", i);
    ASSERT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 1, &frame), 0);
    std::vector<std::string> lines = sim::trace_lines();
    ASSERT_EQ(lines.size(), 4096u);
    EXPECT_EQ(lines[0], "line 5905");
    EXPECT_EQ(lines[4094], "line 9999");
    // rfind with position 0 tests for a prefix. The frame id that follows differs from run to run,
    // so it is not compared.
    EXPECT_EQ(lines[4095].rfind("RK_MPI_VI_ReleaseChnFrame 0 1 frame=", 0), 0u) << lines[4095];
}

TEST_F(Camera, SystemExitStopsEverythingAndFreesTheFrames) {
    // Taken before bring-up, so the comparison after the exit covers every block allocated in
    // between.
    size_t before = sim::mem_live_blocks();
    bring_up_camera();
    VIDEO_FRAME_INFO_S frame{};
    ASSERT_EQ(RK_MPI_VI_GetChnFrame(0, 1, &frame, -1), 0);
    EXPECT_GT(sim::mem_live_blocks(), before);
    // One frame is still held at this point; the exit has to free its block as well, without
    // waiting for a release.
    ASSERT_EQ(RK_MPI_SYS_Exit(), 0);
    EXPECT_EQ(sim::mem_live_blocks(), before);
    // The handle is stale now and must give 0, not the address of freed memory.
    EXPECT_EQ(RK_MPI_MB_Handle2PhysAddr(frame.stVFrame.pMbBlk), 0u);
    VIDEO_FRAME_INFO_S after{};
    EXPECT_NE(RK_MPI_VI_GetChnFrame(0, 1, &after, 0), 0);
}

}  // namespace
