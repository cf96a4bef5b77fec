// SPDX-License-Identifier: MIT
// Shared by the program tests: a board root with the settings pointing at
// it, model files for the simulated NPU, captures of the standard streams,
// and readers of the log and the platform trace.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_root.h"
#include "media.h"
#include "media_control.h"
#include "model_file.h"
#include "program.h"
#include "pty.h"
#include "settings.h"
#include "wait.h"

namespace program_test {

// A board root with a pseudo-terminal as its UART, the settings pointing at
// it, and a camera scene of one red and one green rectangle.
struct ProgramBoard {
    testing_support::BoardRoot root;
    testing_support::Pty pty;

    ProgramBoard() {
        pty.link_as(root.path("dev/ttyS3"));
        setenv("VISIOND_ROOT", root.dir().c_str(), 1);
        unsetenv("VISIOND_SIM_FAULTS");
        root.write_file("scene.json", R"({"background": [90, 90, 90], "rects": [)"
                                      R"({"class": 0, "x": 100, "y": 80, "w": 120, "h": 90},)"
                                      R"({"class": 1, "x": 400, "y": 260, "w": 80, "h": 140}]})");
        setenv("VISIOND_SIM_SCENE", root.path("scene.json").c_str(), 1);
        setenv("VISIOND_SIM_FPS", "0", 1);
        std::string error;
        if (!settings_load(&error)) ADD_FAILURE() << error;
    }

    std::string model_path(const char *file) const { return root.path(std::string("userdata/model/") + file); }
    void write_model(const char *file, const sim::SimModel &m) const {
        ASSERT_TRUE(sim::write_sim_model(model_path(file), m)) << file;
    }
    void remove_models() const {
        root.remove("userdata/model/yolov5.rknn");
        root.remove("userdata/model/mobilenet.rknn");
    }
};

inline sim::SimModel detector_model() {
    sim::SimModel m;
    m.kind = sim::ModelKind::kDetector;
    return m;
}

inline sim::SimModel classifier_model() {
    sim::SimModel m;
    m.kind = sim::ModelKind::kClassifier;
    m.classes = 10;
    return m;
}

// Redirects a file descriptor (1 or 2) into a file for as long as it lives;
// text() gives what was written so far.
class FdCapture {
  public:
    explicit FdCapture(int fd) : fd_(fd) {
        char name[] = "/tmp/program-capture-XXXXXX";
        int file = mkstemp(name);
        path_ = name;
        std::fflush(fd == 1 ? stdout : stderr);
        saved_ = dup(fd);
        dup2(file, fd);
        close(file);
    }
    ~FdCapture() {
        std::fflush(fd_ == 1 ? stdout : stderr);
        dup2(saved_, fd_);
        close(saved_);
        unlink(path_.c_str());
    }
    FdCapture(const FdCapture &) = delete;
    FdCapture &operator=(const FdCapture &) = delete;

    std::string text() const {
        std::fflush(fd_ == 1 ? stdout : stderr);
        std::ifstream f(path_, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

  private:
    int fd_;
    int saved_ = -1;
    std::string path_;
};

inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// A log line's prefix "[sec.usec][BrenvoliCam][word][line]:" starting at
// `at`: its word and the end of the prefix, or false.
inline bool log_prefix_at(const std::string &log, size_t at, std::string *word, size_t *end) {
    auto digits = [&](size_t &i) {
        size_t from = i;
        while (i < log.size() && std::isdigit(static_cast<unsigned char>(log[i]))) ++i;
        return i > from;
    };
    auto literal = [&](size_t &i, const char *text) {
        size_t n = std::char_traits<char>::length(text);
        if (log.compare(i, n, text) != 0) return false;
        i += n;
        return true;
    };
    size_t i = at;
    if (!literal(i, "[") || !digits(i) || !literal(i, ".") || !digits(i) || !literal(i, "][BrenvoliCam][")) return false;
    size_t close = log.find("][", i);
    if (close == std::string::npos) return false;
    *word = log.substr(i, close - i);
    i = close + 2;
    if (!digits(i) || !literal(i, "]:")) return false;
    *end = i;
    return true;
}

// The messages logged under `word`, each as printed after its prefix, up to
// the next log line's prefix (a message without a line end runs into it).
inline std::vector<std::string> log_messages(const std::string &log, const std::string &word) {
    struct Line {
        size_t start, body;
        std::string word;
    };
    std::vector<Line> lines;
    for (size_t at = log.find('['); at != std::string::npos; at = log.find('[', at + 1)) {
        Line l;
        l.start = at;
        if (log_prefix_at(log, at, &l.word, &l.body)) lines.push_back(l);
    }
    std::vector<std::string> out;
    for (size_t k = 0; k < lines.size(); ++k) {
        size_t end = k + 1 < lines.size() ? lines[k + 1].start : log.size();
        if (lines[k].word == word) out.push_back(log.substr(lines[k].body, end - lines[k].body));
    }
    return out;
}

// Trace lines of one platform call (the line starts with its name and a space).
inline std::vector<std::string> calls_of(const std::vector<std::string> &trace, const std::string &name) {
    std::vector<std::string> out;
    for (const std::string &l : trace)
        if (l.compare(0, name.size() + 1, name + " ") == 0) out.push_back(l);
    return out;
}

// The number after "key=" in a trace line, or -1.
inline long long field(const std::string &line, const std::string &key) {
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return -1;
    return std::strtoll(line.c_str() + at + key.size() + 2, nullptr, 0);
}

// The result after " -> " in a trace line (decimal or 0x hex).
inline long long result_of(const std::string &line) {
    size_t at = line.rfind(" -> ");
    if (at == std::string::npos) return -1;
    const char *r = line.c_str() + at + 4;
    if (std::string(r, 4) == "mem=") r += 4;
    return std::strtoll(r, nullptr, 0);
}

// The media path up for the whole test program, on its own board root.
class ProgramMediaUp : public testing::Environment {
  public:
    void SetUp() override {
        board_ = new ProgramBoard;
        media_set_users_stop(rk_program_stop);  // as main() wires it
        ASSERT_EQ(rk_init(), 0);
    }
    void TearDown() override {
        rk_deinit();
        delete board_;
    }
    static ProgramBoard &board() { return *board_; }

  private:
    static inline ProgramBoard *board_ = nullptr;
};

// Ids of the frames a trace shows taken, and how often each was released.
struct FrameLedger {
    std::vector<long long> taken;
    std::map<long long, int> releases;
};

inline FrameLedger frame_ledger(const std::vector<std::string> &trace) {
    FrameLedger l;
    for (const std::string &line : calls_of(trace, "RK_MPI_VI_GetChnFrame"))
        if (field(line, "frame") >= 0 && result_of(line) == 0) l.taken.push_back(field(line, "frame"));
    for (const std::string &line : calls_of(trace, "RK_MPI_VI_ReleaseChnFrame"))
        if (result_of(line) == 0) ++l.releases[field(line, "frame")];
    return l;
}

// Every frame taken was released exactly once, and nothing else was.
inline void expect_each_frame_released_once(const std::vector<std::string> &trace) {
    FrameLedger l = frame_ledger(trace);
    EXPECT_FALSE(l.taken.empty());
    for (long long id : l.taken) EXPECT_EQ(l.releases[id], 1) << "frame " << id;
    EXPECT_EQ(l.releases.size(), l.taken.size());
    EXPECT_EQ(sim::camera_counts().held, 0u);
}

// Lines of the standard output that the frame loop prints.
inline std::vector<std::string> timing_lines(const std::string &out) {
    std::vector<std::string> lines;
    for (const std::string &l : split_lines(out))
        if (l.find(", fps") != std::string::npos || l.find("ms, NC1HWC2_int8_to_NCHW_") != std::string::npos)
            lines.push_back(l);
    return lines;
}

inline bool wait_status(int value, std::chrono::milliseconds timeout) {
    return testing_support::wait_until([&] { return rk_program_status() == value; }, timeout);
}

}  // namespace program_test
