// SPDX-License-Identifier: MIT
// In-process stage tests: a temporary board root whose UART is a
// pseudo-terminal, the media path brought up by rk_init, a camera scene,
// and helpers to hold a frame, hand out malloc'd output buffers and check
// that the stage freed them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "board_root.h"
#include "globals.h"
#include "media.h"
#include "media_log_match.h"
#include "media_trace.h"
#include "pty.h"
#include "rk_media.h"
#include "settings.h"
#include "sim_faults.h"
#include "sim_trace.h"
#include "wait.h"

namespace results_test {

struct StageBoard {
    testing_support::BoardRoot root;
    testing_support::Pty pty;
    StageBoard() {
        pty.link_as(root.path("dev/ttyS3"));
        setenv("VISIOND_ROOT", root.dir().c_str(), 1);
        unsetenv("VISIOND_SIM_FAULTS");
        root.write_file("scene.json", R"({"background": [0, 0, 0], "rects": [{"class": 0, "x": 100, "y": 100, "w": 40, "h": 30}]})");
        setenv("VISIOND_SIM_SCENE", root.path("scene.json").c_str(), 1);
        setenv("VISIOND_SIM_FPS", "0", 1);
        std::string error;
        if (!settings_load(&error)) ADD_FAILURE() << error;
    }
};

// The board and its media path, up for the whole test program.
inline StageBoard *board = nullptr;

class MediaUp : public testing::Environment {
  public:
    void SetUp() override {
        board = new StageBoard;
        ASSERT_EQ(rk_init(), 0);
    }
    void TearDown() override {
        rk_deinit();
        delete board;
        board = nullptr;
    }
};

// A frame held from the capture channel, as the frame loop hands it on.
inline VIDEO_FRAME_INFO_S take_frame() {
    VIDEO_FRAME_INFO_S frame;
    std::memset(&frame, 0, sizeof frame);
    EXPECT_EQ(RK_MPI_VI_GetChnFrame(0, 1, &frame, -1), 0);
    return frame;
}

inline std::string frame_tag(const VIDEO_FRAME_INFO_S &frame) {
    return "frame=" + std::to_string(frame.stVFrame.u32TimeRef);
}

// Trace lines of `call` that name this frame.
inline size_t calls_for_frame(const std::string &call, const VIDEO_FRAME_INFO_S &frame) {
    size_t n = 0;
    for (const std::string &l : testing_support::trace_lines_of(sim::trace_lines(), call))
        if (l.find(" " + frame_tag(frame) + " ") != std::string::npos) ++n;
    return n;
}

// Drops every picture waiting at the encoder.
inline void drain_pictures() {
    VENC_PACK_S pack = {};
    VENC_STREAM_S stream = {};
    stream.pstPack = &pack;
    while (RK_MPI_VENC_GetStream(0, &stream, 0) == 0) RK_MPI_VENC_ReleaseStream(0, &stream);
}

// The log holds exactly this line: prefix with the word and the line of the
// statement in `file` that contains `statement`, then the message, then the
// next line's prefix or the end (the message may lack a line end).
inline bool logged(const std::string &log, const std::string &word, const std::string &file,
                   const std::string &statement, const std::string &message) {
    const int line = testing_support::source_line(file, statement);
    if (line <= 0) return false;
    const std::string head = "][BrenvoliCam][" + word + "][" + std::to_string(line) + "]:" + message;
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
        const size_t end = at + head.size();
        if (end == log.size() || log[end] == '[' || message.back() == '\n') return true;
    }
    return false;
}

}  // namespace results_test
