// SPDX-License-Identifier: MIT
// The RTSP server, played by real clients: ffprobe and ffmpeg (the engine
// most video recorders use) over TCP and UDP, and GStreamer's rtspsrc.
// Stream info, full-rate recordings whose pictures all decode, logins, the
// client cap, a client that stops reading, and a program stop and start.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "jpeg_image.h"
#include "spawn.h"
#include "wait.h"
#include "web_board.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr const char *kFfmpeg = "/usr/bin/ffmpeg";
constexpr const char *kFfprobe = "/usr/bin/ffprobe";
constexpr const char *kGstLaunch = "/usr/bin/gst-launch-1.0";

// A client program run to its end or stopped by the test; its output goes
// to files in its own folder under the board root.
class Client {
  public:
    Client(const WebBoard &board, const std::string &name, std::vector<std::string> argv) {
        dir_ = board.root.path("clients/" + name);
        run_shell("mkdir -p '" + dir_ + "'");
        SpawnOptions o;
        for (std::string &a : argv) {
            size_t at = a.find("@DIR@");
            if (at != std::string::npos) a.replace(at, 5, dir_);
        }
        o.argv = std::move(argv);
        o.out_path = dir_ + "/.out";
        o.err_path = dir_ + "/.err";
        o.own_process_group = true;
        pid_ = spawn(o);
    }
    ~Client() {
        if (!reaped_) {
            kill(-pid_, SIGKILL);
            kill(-pid_, SIGCONT);
            wait_exit(10s);
        }
    }
    // The exit status, -1000 - signal, or -2000 when it did not end in time
    // (the timeout is scaled for slow runs, as wait_until does).
    int wait_exit(std::chrono::milliseconds timeout) {
        if (reaped_) return status_;
        int st = 0;
        bool ended = wait_until([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, timeout, 50ms);
        if (!ended) return -2000;
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1000 - WTERMSIG(st);
        return status_;
    }
    void signal(int sig) const { kill(-pid_, sig); }
    std::string out() const { return read_whole_file(dir_ + "/.out"); }
    std::string err() const { return read_whole_file(dir_ + "/.err"); }
    const std::string &dir() const { return dir_; }
    // The pictures written so far (ffmpeg's image2 output, NNNNN.jpg).
    std::vector<std::string> pictures() const {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir_.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n.size() > 4 && n.compare(n.size() - 4, 4, ".jpg") == 0) names.push_back(n);
            }
            closedir(d);
        }
        return names;
    }

  private:
    std::string dir_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

std::string rtsp_url(WebBoard &board, const std::string &password = kWebDefaultPassword) {
    std::string login = password.empty() ? "" : std::string(kWebUser) + ":" + password + "@";
    return "rtsp://" + login + "127.0.0.1:" + std::to_string(board.visiond().rtsp_port()) + "/live";
}

// ffmpeg recording `seconds` of stream time, each picture as it came.
std::vector<std::string> recorder(WebBoard &board, const std::string &transport, int seconds,
                                  const std::string &url) {
    return {kFfmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", transport, "-i", url,
            "-t", std::to_string(seconds), "-c", "copy", "-f", "image2", "@DIR@/%05d.jpg"};
}

// The camera's frame rate as visiond prints it ("15.01, fps", the rate of
// each frame): over its last lines, frames by the time they took (the
// harmonic mean; a plain mean of per-frame rates runs high when frames come
// unevenly, as on a loaded machine).
double camera_fps(Visiond &v) {
    std::istringstream lines(v.out());
    std::vector<double> rates;
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 5 && line.compare(line.size() - 5, 5, ", fps") == 0) rates.push_back(std::atof(line.c_str()));
    size_t from = rates.size() > 30 ? rates.size() - 30 : 0;
    double seconds = 0;
    size_t n = 0;
    for (size_t i = from; i < rates.size(); ++i)
        if (rates[i] > 0) {
            seconds += 1.0 / rates[i];
            ++n;
        }
    return seconds > 0 ? static_cast<double>(n) / seconds : 0;
}

// The time stamps (90 kHz) of a client's first `packets` pictures, as
// ffprobe reads them.
std::vector<long long> packet_times(WebBoard &board, const std::string &transport, int packets) {
    static int runs = 0;
    Client probe(board, "packets-" + std::to_string(++runs),
                 {kFfprobe, "-v", "error", "-rtsp_transport", transport, "-show_entries", "packet=pts", "-of", "csv=p=0",
                  "-read_intervals", "%+#" + std::to_string(packets), rtsp_url(board)});
    EXPECT_EQ(probe.wait_exit(30s), 0) << probe.err();
    std::vector<long long> pts;
    std::istringstream lines(probe.out());
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) pts.push_back(std::atoll(line.c_str()));
    EXPECT_EQ(pts.size(), static_cast<size_t>(packets)) << probe.out() << probe.err();
    return pts;
}

// Each picture a whole number of the sensor's frame intervals (15 a second:
// 6000 at 90 kHz) after the one before: clients take the frame rate from
// that. A picture that is skipped leaves a gap of several intervals.
void expect_on_frame_grid(const std::vector<long long> &pts, const std::string &what) {
    for (size_t i = 1; i < pts.size(); ++i) {
        const long long d = pts[i] - pts[i - 1];
        EXPECT_TRUE(d > 0 && d % 6000 == 0) << what << ": picture " << i << " " << d << " after the one before";
    }
}

class RtspStream : public ::testing::Test {
  protected:
    void start(std::map<std::string, std::string> env = {}) {
        board.root.write_file("userdata/model/yolov5.rknn", demo_file("yolov5.rknn"));
        board.root.write_file("userdata/model/labels.txt", demo_file("labels.txt"));
        board.start(env, {"1"});
        ASSERT_TRUE(board.visiond().wait_err("RTSP server on rtsp://", 30s)) << board.visiond().err();
        ASSERT_TRUE(wait_until([&] { return http_request(board.anonymous("/api/jpeg")).status == 200; }, 30s));
    }
    // Every picture of a finished recording decodes to 640 x 480; returns
    // how many there are.
    size_t decoded_pictures(const Client &c) {
        size_t good = 0;
        std::vector<std::string> names = c.pictures();
        for (const std::string &n : names) {
            RgbImage img;
            if (decode_jpeg(read_whole_file(c.dir() + "/" + n), &img) && img.width == 640 && img.height == 480) ++good;
        }
        EXPECT_EQ(good, names.size()) << c.dir();
        return good;
    }
    WebBoard board;
};

// Within 5 % of the camera's rate over the recording's stream time. In a
// slowed run (sanitizers, qemu) on a busy machine the clients and the feed
// fall behind the camera by their own slowness, and the camera's rate read
// from the program's per-frame figures is itself rough: there the pictures
// must still flow, at a quarter of that rate at least, and no picture may
// come twice (at most half as many again).
void expect_full_rate(size_t pictures, double fps, int seconds, const std::string &what) {
    const double expected = fps * seconds;
    const bool slow_run = scaled(std::chrono::milliseconds(1000)) > std::chrono::milliseconds(1000);
    EXPECT_GE(static_cast<double>(pictures), expected * (slow_run ? 0.25 : 0.95))
        << what << ": camera at " << fps << " fps";
    EXPECT_LE(static_cast<double>(pictures), expected * (slow_run ? 1.5 : 1.05) + 1)
        << what << ": camera at " << fps << " fps";
}

TEST_F(RtspStream, ProbeRecordingsOverTcpAndUdpAndGstreamerClient) {
    start();
    Client probe(board, "probe",
                 {kFfprobe, "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                  "stream=codec_name,width,height,r_frame_rate", "-of", "default=noprint_wrappers=1", rtsp_url(board)});
    ASSERT_EQ(probe.wait_exit(30s), 0) << probe.err();
    const std::string info = probe.out();
    EXPECT_NE(info.find("codec_name=mjpeg"), std::string::npos) << info;
    EXPECT_NE(info.find("width=640"), std::string::npos) << info;
    EXPECT_NE(info.find("height=480"), std::string::npos) << info;
    // The camera's rate: the pictures stand on the sensor's frame grid.
    EXPECT_NE(info.find("r_frame_rate=15/1"), std::string::npos) << info;
    expect_on_frame_grid(packet_times(board, "tcp", 30), "live over TCP");

    // TCP, UDP and GStreamer's client at once.
    constexpr int kSeconds = 5;
    Client tcp(board, "tcp", recorder(board, "tcp", kSeconds, rtsp_url(board)));
    Client udp(board, "udp", recorder(board, "udp", kSeconds, rtsp_url(board)));
    Client gst(board, "gst",
               {kGstLaunch, "-v", "rtspsrc", "location=rtsp://127.0.0.1:" + std::to_string(board.visiond().rtsp_port()) + "/live",
                "user-id=brenvoli", std::string("user-pw=") + kWebDefaultPassword, "!", "rtpjpegdepay", "!", "jpegdec", "!",
                "video/x-raw,width=640,height=480", "!", "fakesink", "silent=false", "num-buffers=45"});
    ASSERT_EQ(tcp.wait_exit(40s), 0) << tcp.err();
    ASSERT_EQ(udp.wait_exit(40s), 0) << udp.err();
    // GStreamer's client decodes its 45 pictures (fakesink tells each one).
    // Its teardown after the last may meet a connection the server has
    // already closed on a slow run, which makes gst-launch exit non-zero:
    // the pictures are what counts.
    gst.wait_exit(40s);
    size_t decoded = 0;
    const std::string gst_out = gst.out();
    for (size_t at = gst_out.find("last-message = chain"); at != std::string::npos;
         at = gst_out.find("last-message = chain", at + 1))
        ++decoded;
    EXPECT_EQ(decoded, 45u) << gst.err() << gst_out.substr(0, 4000);
    const double fps_now = camera_fps(board.visiond());
    expect_full_rate(decoded_pictures(tcp), fps_now, kSeconds, "TCP");
    expect_full_rate(decoded_pictures(udp), fps_now, kSeconds, "UDP");
}

TEST_F(RtspStream, WrongAndMissingLoginsAreRefusedAndGuessingIsBounded) {
    start();
    struct Case {
        const char *name;
        std::string password;
    };
    const Case cases[] = {{"missing", ""}, {"wrong", "845272"}, {"empty user", ""}};
    int n = 0;
    for (const Case &c : cases) {
        std::string url = std::string(c.name) == "empty user"
                              ? "rtsp://:x@127.0.0.1:" + std::to_string(board.visiond().rtsp_port()) + "/live"
                              : rtsp_url(board, c.password);
        Client probe(board, "login" + std::to_string(n++),
                     {kFfprobe, "-v", "error", "-rtsp_transport", "tcp", url});
        EXPECT_NE(probe.wait_exit(30s), 0) << c.name;
        EXPECT_NE(probe.err().find("401"), std::string::npos) << c.name << ": " << probe.err();
    }
    // A changed password counts from the next request on.
    ASSERT_EQ(board.post("/system/chpasswd", "password=rtsp-new-1").status, 200);
    board.password = "rtsp-new-1";
    Client old_pw(board, "old", {kFfprobe, "-v", "error", "-rtsp_transport", "tcp", rtsp_url(board)});
    EXPECT_NE(old_pw.wait_exit(30s), 0);
    Client new_pw(board, "new", {kFfprobe, "-v", "error", "-rtsp_transport", "tcp", rtsp_url(board, "rtsp-new-1")});
    EXPECT_EQ(new_pw.wait_exit(30s), 0) << new_pw.err();
    // Guessing: after a run of wrong passwords, even the right one is
    // refused for a while.
    for (int i = 0; i < 9; ++i) {
        Client guess(board, "guess" + std::to_string(i),
                     {kFfprobe, "-v", "error", "-rtsp_transport", "tcp", rtsp_url(board, "guess" + std::to_string(i))});
        EXPECT_NE(guess.wait_exit(30s), 0);
    }
    EXPECT_TRUE(board.visiond().wait_err("login locked out", 5s));
    // Within the lock-out (a second or two at first; a slow run may see it
    // end before the next client is up).
    Client right(board, "right", {kFfprobe, "-v", "error", "-rtsp_transport", "tcp", rtsp_url(board, "rtsp-new-1")});
    const int right_exit = right.wait_exit(30s);
    if (!std::getenv("VISIOND_TEST_SLOWDOWN"))
        EXPECT_NE(right_exit, 0) << "the right password got in while the address is locked out";
}

TEST_F(RtspStream, EightClientsAtFullRateAndTheNinthRefused) {
    start();
    // Long enough that the first clients still record when the last has
    // its first picture and the ninth comes: in a slowed run (TSan on a
    // loaded machine) eight starts take longer than 4 s.
    const int kSeconds = static_cast<int>(scaled(std::chrono::milliseconds(4000)).count() / 1000);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(std::make_unique<Client>(board, "c" + std::to_string(i),
                                                   recorder(board, i % 2 ? "udp" : "tcp", kSeconds, rtsp_url(board))));
    // All eight have their places once each has a picture.
    ASSERT_TRUE(wait_until(
        [&] {
            for (auto &c : clients)
                if (c->pictures().empty()) return false;
            return true;
        },
        30s));
    Client ninth(board, "ninth", {kFfprobe, "-v", "error", "-rtsp_transport", "tcp", rtsp_url(board)});
    EXPECT_NE(ninth.wait_exit(30s), 0);
    EXPECT_NE(ninth.err().find("453"), std::string::npos) << ninth.err();
    for (auto &c : clients) ASSERT_EQ(c->wait_exit(40s), 0) << c->err();
    const double fps = camera_fps(board.visiond());
    for (size_t i = 0; i < clients.size(); ++i)
        expect_full_rate(clients[i]->pictures().size(), fps, kSeconds, "client " + std::to_string(i));
    // The places are given back: a new client gets in.
    Client after(board, "after", {kFfprobe, "-v", "error", "-rtsp_transport", "tcp", rtsp_url(board)});
    EXPECT_EQ(after.wait_exit(30s), 0) << after.err();
}

TEST_F(RtspStream, AClientThatStopsReadingIsDroppedWithoutHarmToOthers) {
    start({{"VISIOND_RTSP_CLIENTS", "2"}});
    // The stalled client: ffmpeg stopped by a signal reads nothing and sends
    // nothing, while its connection stays open.
    Client stalled(board, "stalled", recorder(board, "tcp", 60, rtsp_url(board)));
    ASSERT_TRUE(wait_until([&] { return !stalled.pictures().empty(); }, 30s)) << stalled.err();
    stalled.signal(SIGSTOP);
    const auto stopped_at = std::chrono::steady_clock::now();
    constexpr int kSeconds = 6;
    Client healthy(board, "healthy", recorder(board, "tcp", kSeconds, rtsp_url(board)));
    ASSERT_EQ(healthy.wait_exit(60s), 0) << healthy.err();
    expect_full_rate(healthy.pictures().size(), camera_fps(board.visiond()), kSeconds, "beside a stalled client");
    // Dropped within 10 s of stopping: its place is free for a new client.
    ASSERT_TRUE(board.visiond().wait_err("RTSP client dropped", 20s)) << board.visiond().err();
    if (!std::getenv("VISIOND_TEST_SLOWDOWN"))
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 12s);  // 10 s, and the test's own pace
    // Both clients are gone (the healthy one ended): the media closes. New
    // clients come once it has (GStreamer's server can hand a client the
    // media being taken down, which then sends nothing; see the docs).
    EXPECT_TRUE(board.visiond().wait_err("RTSP media closed", 20s)) << board.visiond().err();
    Client second(board, "second", recorder(board, "tcp", 2, rtsp_url(board)));
    Client third(board, "third", recorder(board, "udp", 2, rtsp_url(board)));
    EXPECT_EQ(second.wait_exit(30s), 0) << second.err() << board.visiond().err();
    EXPECT_EQ(third.wait_exit(30s), 0) << third.err() << board.visiond().err();
}

TEST_F(RtspStream, StoppedProgramRepeatsTheLastPictureAndStartResumes) {
    start();
    Client viewer(board, "viewer", recorder(board, "tcp", 60, rtsp_url(board)));
    ASSERT_TRUE(wait_until([&] { return viewer.pictures().size() >= 10; }, 30s)) << viewer.err();
    ASSERT_EQ(board.get("/program/stop").body, "0");
    const size_t at_stop = viewer.pictures().size();
    // While stopped: the last picture again, a few times a second.
    ASSERT_TRUE(wait_until([&] { return viewer.pictures().size() >= at_stop + 3; }, 15s));
    const std::string last = read_whole_file(viewer.dir() + "/" + [&] {
        auto names = viewer.pictures();
        std::sort(names.begin(), names.end());
        return names.back();
    }());
    RgbImage img;
    EXPECT_TRUE(decode_jpeg(last, &img));
    // The repeats go on on the frame grid, their times still going up.
    expect_on_frame_grid(packet_times(board, "tcp", 4), "stopped");
    // A client arriving now still gets the picture.
    Client late(board, "late", {kFfmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-analyzeduration", "500000", "-rtsp_transport", "udp",
                                "-i", rtsp_url(board), "-frames:v", "2", "-c", "copy", "-f", "image2", "@DIR@/%05d.jpg"});
    EXPECT_EQ(late.wait_exit(30s), 0) << late.err();
    EXPECT_EQ(late.pictures().size(), 2u) << late.err();
    // Started again: live pictures at the camera's rate.
    ASSERT_EQ(board.get("/program/start").body, "0");
    const size_t at_start = viewer.pictures().size();
    ASSERT_TRUE(wait_until([&] { return viewer.pictures().size() >= at_start + 30; }, 20s))
        << viewer.pictures().size() - at_start;
}

}  // namespace
