// SPDX-License-Identifier: MIT
// The live MJPEG stream: viewers get the preview pictures as JPEG parts in
// order, a stalled viewer holds up nobody, the viewer cap answers 503, and
// the stream outlasts a stop and start of the program.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_image.h"
#include "raw_http.h"
#include "shared_web_board.h"
#include "wait.h"
#include "web_board.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string kBoundaryLine = "\r\n--visiondframe\r\n";

// One viewer of /api/stream on a connection of its own.
struct Viewer {
    RawConnection conn;
    std::string head;
    explicit Viewer(int port, int receive_buffer = 0, const std::string &from = "")
        : conn(port, from, receive_buffer) {}

    // Sends the request and reads the reply head; for a 200, also the first
    // boundary line.
    int open() {
        if (!conn.ok() || !conn.send("GET /api/stream HTTP/1.1\r\nHost: anything\r\n\r\n")) return 0;
        if (!conn.read_headers(&head, scaled(20s))) return 0;
        std::string first;
        if (head_status(head) == 200 && (!conn.read_exact(kBoundaryLine.size() - 2, &first, scaled(20s)) ||
                                         first != kBoundaryLine.substr(2)))
            return -1;
        return head_status(head);
    }
    // The next part's JPEG bytes; false when the part is malformed or none came.
    bool next(std::string *jpeg, std::chrono::milliseconds timeout = scaled(20s)) {
        std::string part_head, boundary;
        if (!conn.read_headers(&part_head, timeout)) return false;
        part_head = "\r\n" + part_head;
        if (head_value(part_head, "Content-Type") != "image/jpeg") return false;
        std::string length = head_value(part_head, "Content-Length");
        if (length.empty()) return false;
        return conn.read_exact(std::strtoul(length.c_str(), nullptr, 10), jpeg, timeout) &&
               conn.read_exact(kBoundaryLine.size(), &boundary, timeout) && boundary == kBoundaryLine;
    }
};

bool is_preview(const std::string &jpeg) {
    RgbImage img;
    return decode_jpeg(jpeg, &img) && img.width == 640 && img.height == 480;
}

// The pictures both viewers got stand in the same order in both.
bool same_order(const std::vector<std::string> &a, const std::vector<std::string> &b) {
    size_t last = 0;
    bool any = false;
    for (const std::string &p : a) {
        for (size_t j = 0; j < b.size(); ++j) {
            if (b[j] != p) continue;
            if (any && j <= last) return false;
            last = j;
            any = true;
            break;
        }
    }
    return any;
}

class WebStream : public SharedWebBoard<WebStream> {
  protected:
    friend class SharedWebBoard<WebStream>;
    static void start_board(WebBoard &board) { start_with_demo_detector(board); }
};

TEST_F(WebStream, SeveralViewersGetEveryNewPictureInOrder) {
    constexpr int kViewers = 3, kParts = 20;
    std::vector<std::vector<std::string>> got(kViewers);
    std::vector<std::thread> threads;
    std::vector<std::string> heads(kViewers);
    std::vector<int> statuses(kViewers, 0);
    for (int v = 0; v < kViewers; ++v) {
        threads.emplace_back([&, v] {
            Viewer viewer(port());
            statuses[v] = viewer.open();
            if (statuses[v] != 200) return;
            heads[v] = viewer.head;
            std::string jpeg;
            for (int i = 0; i < kParts && viewer.next(&jpeg); ++i) got[v].push_back(jpeg);
        });
    }
    for (auto &t : threads) t.join();
    for (int v = 0; v < kViewers; ++v) {
        SCOPED_TRACE("viewer " + std::to_string(v));
        EXPECT_EQ(statuses[v], 200);
        EXPECT_EQ(head_value(heads[v], "Content-Type"), "multipart/x-mixed-replace; boundary=visiondframe");
        ASSERT_EQ(got[v].size(), static_cast<size_t>(kParts));
        for (size_t i = 0; i < got[v].size(); ++i) {
            EXPECT_TRUE(is_preview(got[v][i])) << "part " << i;
            // The scene moves: while the program runs, every part is a new picture.
            if (i > 0) {
                EXPECT_NE(got[v][i], got[v][i - 1]) << "part " << i;
            }
        }
        if (v > 0) {
            EXPECT_TRUE(same_order(got[0], got[v]));
        }
    }
}

TEST_F(WebStream, StalledViewerHoldsUpNeitherOtherViewersNorOtherRoutes) {
    // A viewer that reads nothing, with a tiny receive window: the server's
    // writes to it soon block.
    // From addresses of their own: the viewers of the test before may still
    // hold their places from 127.0.0.1 for a moment.
    Viewer stalled(port(), 2048, "127.0.0.8");
    ASSERT_TRUE(stalled.conn.ok());
    ASSERT_TRUE(stalled.conn.send("GET /api/stream HTTP/1.1\r\nHost: anything\r\n\r\n"));

    Viewer viewer(port(), 0, "127.0.0.9");
    ASSERT_EQ(viewer.open(), 200);
    std::string previous, jpeg;
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(viewer.next(&jpeg)) << "part " << i;
        EXPECT_NE(jpeg, previous) << "part " << i;
        previous = jpeg;
        if (i % 20 == 0) {
            // A fetch waits 200 ms for the next picture, which qemu may not make
            // in time: the preview counts as served once a fetch gets one.
            EXPECT_TRUE(wait_until([&] { return http_request(board().anonymous("/api/jpeg")).status == 200; },
                                   scaled(30s)));
            EXPECT_EQ(board().get("/program/status").body, "1");
        }
    }
}

// Also not the last picture of the program that stopped: it is no longer current.
TEST_F(WebStream, NoPictureWithoutTheProgramIsNotFound) {
    ASSERT_EQ(board().get("/program/stop").body, "0");
    EXPECT_EQ(http_request(board().anonymous("/api/jpeg")).status, 404);
    Viewer viewer(port());
    EXPECT_EQ(viewer.open(), 404);
    ASSERT_EQ(board().get("/program/start").body, "0");
    ASSERT_TRUE(wait_until([&] { return http_request(board().anonymous("/api/jpeg")).status == 200; }, scaled(30s)));
}

TEST_F(WebStream, StreamShowsTheLastPictureWhileStoppedAndResumesOnStart) {
    Viewer viewer(port());
    ASSERT_EQ(viewer.open(), 200);
    std::string jpeg, last;
    ASSERT_TRUE(viewer.next(&jpeg));
    ASSERT_EQ(board().get("/program/stop").body, "0");
    // Once the pictures that were on their way are through, the last one
    // comes again and again.
    bool repeating = false;
    for (int i = 0; i < 40 && !repeating; ++i) {
        last = jpeg;
        ASSERT_TRUE(viewer.next(&jpeg)) << "part " << i;
        repeating = jpeg == last;
    }
    ASSERT_TRUE(repeating);
    ASSERT_TRUE(viewer.next(&jpeg));
    EXPECT_EQ(jpeg, last);

    ASSERT_EQ(board().get("/program/start").body, "0");
    bool resumed = false;
    for (int i = 0; i < 40 && !resumed; ++i) {
        ASSERT_TRUE(viewer.next(&jpeg)) << "part " << i;
        resumed = jpeg != last;
    }
    EXPECT_TRUE(resumed);
    EXPECT_TRUE(is_preview(jpeg));
}

TEST(WebStreamCap, ViewersBeyondTheCapGet503WithRetryAfter) {
    WebBoard board;
    start_with_demo_detector(board, {{"VISIOND_STREAM_VIEWERS", "2"}});
    const int port = board.visiond().port();
    auto first = std::make_unique<Viewer>(port);
    Viewer second(port);
    ASSERT_EQ(first->open(), 200);
    ASSERT_EQ(second.open(), 200);

    Viewer third(port);
    EXPECT_EQ(third.open(), 503);
    EXPECT_FALSE(head_value(third.head, "Retry-After").empty()) << third.head;

    // A viewer that leaves gives its place back.
    first.reset();
    EXPECT_TRUE(wait_until([&] { return Viewer(port).open() == 200; }, scaled(20s), 100ms));
    std::string jpeg;
    EXPECT_TRUE(second.next(&jpeg));
}

// A camera slower than a fetch's 200 ms wait: every viewer that comes while
// the program runs gets the stream, not a 404 for the frame still on its way.
TEST(WebStreamSlowCamera, ViewersOfASlowCameraGetTheStream) {
    WebBoard board;
    start_with_demo_detector(board, {{"VISIOND_SIM_FPS", "2"}});
    const int port = board.visiond().port();
    for (int v = 0; v < 5; ++v) {
        SCOPED_TRACE("viewer " + std::to_string(v));
        Viewer viewer(port);
        ASSERT_EQ(viewer.open(), 200);
        std::string jpeg;
        ASSERT_TRUE(viewer.next(&jpeg));
        EXPECT_TRUE(is_preview(jpeg));
    }
}

// Run under the sanitizers, this is what finds races between viewers, the
// shared fetch, the program thread and its stages.
TEST(WebStreamChurn, ViewersComeAndGoWhileTheProgramStartsAndStops) {
    WebBoard board;
    start_with_demo_detector(board);
    const int port = board.visiond().port();
    std::atomic<bool> done{false};
    std::atomic<int> bad_parts{0}, parts{0};
    std::vector<std::thread> viewers;
    for (int v = 0; v < 4; ++v) {
        viewers.emplace_back([&, v] {
            for (int round = 0; !done; ++round) {
                Viewer viewer(port);
                int status = viewer.open();
                if (status != 200) continue;  // 404 while no program runs
                std::string jpeg;
                for (int i = 0; i < (round + v) % 4 && viewer.next(&jpeg, scaled(10s)); ++i) {
                    if (is_preview(jpeg))
                        ++parts;
                    else
                        ++bad_parts;
                }
            }
        });
    }
    int bad_commands = 0;
    for (int i = 0; i < 3; ++i) {
        if (board.get("/program/stop").body != "0") ++bad_commands;
        if (board.get("/program/start").body != "0") ++bad_commands;
    }
    ASSERT_TRUE(wait_until([&] { return parts.load() > 10; }, scaled(60s)));
    done = true;
    for (auto &t : viewers) t.join();
    EXPECT_EQ(bad_commands, 0);
    EXPECT_EQ(bad_parts, 0);
    EXPECT_TRUE(board.visiond().running());
    // The churning viewers' places come back as the server sees them gone.
    std::unique_ptr<Viewer> last;
    ASSERT_TRUE(wait_until(
        [&] {
            last = std::make_unique<Viewer>(port);
            return last->open() == 200;
        },
        scaled(20s), 100ms));
    std::string jpeg;
    EXPECT_TRUE(last->next(&jpeg));
    EXPECT_TRUE(is_preview(jpeg));
}

}  // namespace
