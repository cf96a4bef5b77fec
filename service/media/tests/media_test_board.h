// SPDX-License-Identifier: MIT
// In-process media tests: a temporary board root with a pseudo-terminal as
// its UART, the settings pointing at it, a black camera scene, and helpers
// that move pictures through the encoder as the stages and the web do.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "board_root.h"
#include "globals.h"
#include "media.h"
#include "media_control.h"
#include "pty.h"
#include "rk_media.h"
#include "settings.h"
#include "wait.h"

namespace media_test {

struct TestBoard {
    testing_support::BoardRoot root;
    testing_support::Pty pty;

    TestBoard() {
        pty.link_as(root.path("dev/ttyS3"));
        setenv("VISIOND_ROOT", root.dir().c_str(), 1);
        unsetenv("VISIOND_SIM_FAULTS");
        unsetenv("VISIOND_SIM_VI_PRESET");
        // A black picture with one small square far from where tests draw;
        // frames as fast as they are taken.
        root.write_file("scene.json",
                        R"({"background": [0, 0, 0], "rects": [{"class": 1, "x": 4, "y": 4, "w": 16, "h": 16}]})");
        setenv("VISIOND_SIM_SCENE", root.path("scene.json").c_str(), 1);
        setenv("VISIOND_SIM_FPS", "0", 1);
        std::string error;
        if (!settings_load(&error)) ADD_FAILURE() << error;
    }
};

// The media path up for the whole test program.
class MediaUp : public testing::Environment {
  public:
    void SetUp() override {
        board_ = new TestBoard;
        ASSERT_EQ(rk_init(), 0);
    }
    void TearDown() override {
        rk_deinit();
        delete board_;
    }

  private:
    TestBoard *board_ = nullptr;
};

// One camera frame through the encoder, as the stages send it; returns
// once its picture waits in the encoder's queue.
inline void encode_one_frame() {
    using namespace std::chrono_literals;
    uint64_t before = sim::encoder_counts().encoded;
    VIDEO_FRAME_INFO_S frame = {};
    ASSERT_EQ(RK_MPI_VI_GetChnFrame(0, 1, &frame, -1), 0);
    ASSERT_EQ(RK_MPI_VENC_SendFrame(0, &frame, 0), 0);
    ASSERT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 1, &frame), 0);
    ASSERT_TRUE(testing_support::wait_until([&] { return sim::encoder_counts().encoded > before; },
                                            testing_support::scaled(10s)));
}

// Drops every waiting picture so a test starts with an empty queue.
inline void drain_pictures() {
    VENC_PACK_S pack = {};
    VENC_STREAM_S stream = {};
    stream.pstPack = &pack;
    while (RK_MPI_VENC_GetStream(0, &stream, 0) == 0) RK_MPI_VENC_ReleaseStream(0, &stream);
}

// Asked from another thread, so a lock held by the caller counts too.
inline bool venc_mtx_free() {
    bool free = false;
    std::thread([&] {
        if (venc_mtx.try_lock()) {
            free = true;
            venc_mtx.unlock();
        }
    }).join();
    return free;
}

}  // namespace media_test
