// SPDX-License-Identifier: MIT
// The model program in the real visiond binary on a simulated board: the
// auto-start, the per-frame lines of a fresh process, the status LED, the
// web's start, stop and status routes, and failures of the program thread.
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_root.h"
#include "http_client.h"
#include "pty.h"
#include "visiond_process.h"
#include "wait.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened gives an empty string rather than an error, so a wrong name only
// shows later, when the program fails to load the model.
std::string demo_model(const std::string &file) {
    std::ifstream f(std::string(VISIOND_SOURCE_DIR) + "/board/models/" + file, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Keeps the order of the output, so the first two entries are the first two timing lines the
// process printed.
std::vector<std::string> timing_lines(const std::string &out) {
    std::vector<std::string> t;
    for (const std::string &l : lines_of(out))
        if (l.find(", fps") != std::string::npos || l.find("ms, NC1HWC2_int8_to_NCHW_") != std::string::npos)
            t.push_back(l);
    return t;
}

// A board with its serial line, and visiond on it.
struct ProgramBoard {
    // Members are destroyed in reverse order: the Visiond object goes first, then the serial line
    // and the board directory it was started on.
    BoardRoot root;
    Pty pty;
    std::unique_ptr<Visiond> visiond;

    ProgramBoard() { pty.link_as(root.path("dev/ttyS3")); }
    void start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        visiond = std::make_unique<Visiond>(root.dir(), std::move(args), std::move(env));
        visiond->start();
        // A fatal assertion leaves only start(), not the test that called it.
        ASSERT_TRUE(visiond->wait_listening(60s)) << visiond->err();
    }
    // Needs start() first, since visiond is null until then. A status other than 200 marks the
    // test failed, but the body is still returned.
    std::string call(const std::string &route) const {
        HttpRequest r;
        r.url = visiond->base_url() + route;
        r.host = visiond->link_address();
        r.user = "brenvoli";
        r.password = "845271";
        HttpResponse resp = http_request(r);
        EXPECT_EQ(resp.status, 200) << route << " " << resp.error;
        return resp.body;
    }
    // Each poll goes through call(), so a single non-200 answer fails the test even if the value
    // arrives later.
    bool wait_status(const std::string &value) const {
        return wait_until([&] { return call("/program/status") == value; }, 60s, 50ms);
    }
    std::string led(const char *file) const { return root.read_file(std::string("sys/class/pwm/pwmchip0/") + file); }
};

// Every frame the trace shows taken went back to the camera exactly once.
void expect_each_frame_released_once(const std::string &trace) {
    std::map<std::string, int> taken, released;
    for (const std::string &l : lines_of(trace)) {
        size_t at = l.find(" frame=");
        if (at == std::string::npos) continue;
        // The id starts 7 characters after the match, the length of " frame=". In "X frame=12 ->
        // 0x0" the match is at 1 and the next space at 10, so 10 - 1 - 7 = 2 characters give "12".
        // An id at the end of the line works too, as substr stops there.
        std::string id = l.substr(at + 7, l.find(' ', at + 7) - at - 7);
        if (l.rfind("RK_MPI_VI_GetChnFrame ", 0) == 0 && l.find("-> 0x0") != std::string::npos) ++taken[id];
        if (l.rfind("RK_MPI_VI_ReleaseChnFrame ", 0) == 0 && l.find("-> 0x0") != std::string::npos) ++released[id];
    }
    // Without this, a trace with no captures would pass the loop below unchecked.
    EXPECT_FALSE(taken.empty());
    // Indexing adds a zero entry for a frame that was never released. With 1 and 2 taken but 2 and
    // 3 released, the map grows to three entries, so the size check below also catches the stray
    // release.
    for (const auto &t : taken) EXPECT_EQ(released[t.first], 1) << "frame " << t.first;
    EXPECT_EQ(released.size(), taken.size());
}

TEST(ProgramBoard, AutoStartRunsTheDetectorAndTheWebStopsAndRestartsIt) {
    ProgramBoard board;
    board.root.write_file("userdata/model/yolov5.rknn", demo_model("yolov5.rknn"));
    board.root.write_file("userdata/model/labels.txt", demo_model("labels.txt"));
    board.start({"1"});

    // The newline in the awaited text ensures the second timing line is complete before the output
    // is split.
    ASSERT_TRUE(board.visiond->wait_out("ms, NC1HWC2_int8_to_NCHW_int8\n", 60s)) << board.visiond->err();
    std::vector<std::string> lines = timing_lines(board.visiond->out());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "0.00, fps") << "the first frame of the process";
    EXPECT_EQ(lines[1], "0.00ms, NC1HWC2_int8_to_NCHW_int8");
    EXPECT_EQ(board.call("/program/status"), "1");
    EXPECT_EQ(board.led("pwm0/enable"), "1\n");

    EXPECT_EQ(board.call("/program/stop"), "0");
    EXPECT_EQ(board.call("/program/status"), "0");
    EXPECT_EQ(board.led("pwm0/enable"), "0\n");
    EXPECT_EQ(board.led("unexport"), "0\n");
    // Checked only after the stop, because a running program may still hold a frame.
    expect_each_frame_released_once(board.visiond->trace());

    // Only the classifier left: the next start loads it.
    board.root.remove("userdata/model/yolov5.rknn");
    board.root.write_file("userdata/model/mobilenet.rknn", demo_model("mobilenet.rknn"));
    EXPECT_EQ(board.call("/program/start"), "0");
    // The detector's earlier lines end in _int8, so they cannot satisfy this wait.
    EXPECT_TRUE(board.visiond->wait_out("ms, NC1HWC2_int8_to_NCHW_float\n", 60s));
    EXPECT_EQ(board.call("/program/status"), "1");

    board.root.remove("userdata/model/mobilenet.rknn");
    EXPECT_EQ(board.call("/program/start"), "-1") << "no model file";
    EXPECT_EQ(board.call("/program/status"), "1") << "the running program goes on";
    EXPECT_EQ(board.call("/program/stop"), "0");
    expect_each_frame_released_once(board.visiond->trace());
}

TEST(ProgramBoard, ProgramThreadFailuresShowInTheStatus) {
    struct FailureCase {
        const char *name;
        std::string model;  // contents of yolov5.rknn
        std::map<std::string, std::string> env;
        std::string log_text;
        std::string status;
        bool frames;  // frames were taken before the failure
    };
    std::string failing_query = demo_model("yolov5.rknn");
    // The last brace closes the JSON document; the replacement adds a member and closes it again,
    // so {"a": 1} becomes {"a": 1, "faults": {...}}. A model text without a brace would make
    // replace throw.
    failing_query.replace(failing_query.rfind('}'), 1, R"(, "faults": {"query_output": -1, "query_output_at": 3}})");
    // The first model's literal is split after \x7f because E is a hex digit and would otherwise
    // join the escape.
    const std::vector<FailureCase> cases = {
        {"a vendor model file", "\x7f" "ELF not a simulated model", {}, "]:rknn_init fail! ret=-6\n", "-1", false},
        {"inference fails at the fifth frame", demo_model("yolov5.rknn"), {{"VISIOND_SIM_FAULTS", "rknn_run=-1@5"}},
         "]:rknn run error -1\n", "0", true},
        {"output query fails", failing_query, {}, "]:rknn_query fail! ret=-1\n", "-1", true},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        ProgramBoard board;
        board.root.write_file("userdata/model/yolov5.rknn", c.model);
        board.start({"1"}, c.env);
        EXPECT_TRUE(board.visiond->wait_err("[program_thread_func]", 60s));
        EXPECT_TRUE(board.visiond->wait_err(c.log_text, 60s)) << board.visiond->err();
        // Polled, since the thread ends on its own and the log line may appear before the status
        // changes.
        EXPECT_TRUE(board.wait_status(c.status));
        EXPECT_TRUE(wait_until([&] { return board.led("unexport") == "0\n"; }, 30s)) << "LED off";
        // Stopping after a failure still succeeds and turns a status of -1 back into 0.
        EXPECT_EQ(board.call("/program/stop"), "0");
        EXPECT_EQ(board.call("/program/status"), "0");
        // The release check demands at least one taken frame, so the case that fails at loading
        // skips it.
        if (c.frames) expect_each_frame_released_once(board.visiond->trace());
    }
}

}  // namespace
