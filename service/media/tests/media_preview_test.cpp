// SPDX-License-Identifier: MIT
// Preview JPEG access in-process: a brought-up media path, frames sent to
// the encoder through the platform calls, pictures fetched as the web does.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "globals.h"
#include "jpeg_image.h"
#include "media.h"
#include "media_control.h"
#include "media_log_match.h"
#include "media_test_board.h"
#include "media_trace.h"
#include "rk_media.h"
#include "sim_faults.h"
#include "sim_trace.h"
#include "wait.h"

using namespace testing_support;
using namespace std::chrono_literals;
using namespace media_test;

namespace {

// Drives the preview get, its release and clear_venc against the simulated encoder, with the media
// path brought up by the MediaUp environment. The tests put pictures in with encode_one_frame,
// then check the returned code, venc_mtx, the encoder's held and queued counts and the trace of
// platform calls. A successful get leaves venc_mtx locked, so it must be followed by a release on
// the same thread; a failed get must not be. The last test draws into the overlay canvas and looks
// for the result in the decoded JPEG.
const auto *const kEnv = testing::AddGlobalTestEnvironment(new MediaUp);

// Keeps just the encoder's gets and releases, in call order, so that sending frames does not
// disturb the comparisons.
std::vector<std::string> stream_calls() {
    return only(trace_calls(sim::trace_lines()), {"RK_MPI_VENC_GetStream", "RK_MPI_VENC_ReleaseStream"});
}

class MediaPreview : public testing::Test {
  protected:
    // The order matters: faults go first so that draining runs without them, and the trace is
    // cleared last so that calls made while draining are not counted.
    void SetUp() override {
        sim::faults_set("");
        drain_pictures();
        sim::trace_clear();
    }
    void TearDown() override { sim::faults_set(""); }
};

TEST_F(MediaPreview, NoPictureGivesThePlatformCodeNullAndMinusOne) {
    // Both outputs start with values a failed get must overwrite, so the checks for null and -1
    // cannot pass by chance.
    unsigned char *addr = reinterpret_cast<unsigned char *>(&addr);
    int len = 12345;
    testing::internal::CaptureStderr();
    // The bound checked below is 150 ms, which leaves 50 ms of slack under the 200 ms wait.
    auto t0 = std::chrono::steady_clock::now();
    int ret = rk_preview_jpeg_get(&addr, &len);
    auto waited = std::chrono::steady_clock::now() - t0;
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_NE(ret, 0);
    EXPECT_EQ(addr, nullptr);
    EXPECT_EQ(len, -1);
    EXPECT_TRUE(venc_mtx_free());
    // It waited for a picture (about 200 ms) before it gave up.
    EXPECT_GE(waited, 150ms);
    auto gets = trace_lines_of(sim::trace_lines(), "RK_MPI_VENC_GetStream");
    ASSERT_EQ(gets.size(), 1u);
    // The wait is matched with a space on each side, so 2000 would not pass for 200.
    EXPECT_NE(gets[0].find(" 200 "), std::string::npos) << gets[0];
    char code[16];
    std::snprintf(code, sizeof code, "%x", static_cast<unsigned>(ret));
    EXPECT_TRUE(has_logged(log, "rk_preview_jpeg_get", "service/media/preview.cpp", "\"rk_preview_jpeg_get\", \"",
                           std::string("RK_MPI_VENC_GetStream fail ") + code + "\n"))
        << log;
}

TEST_F(MediaPreview, PictureIsA640x480JpegHeldUntilItsRelease) {
    encode_one_frame();
    unsigned char *addr = nullptr;
    int len = 0;
    ASSERT_EQ(rk_preview_jpeg_get(&addr, &len), 0);
    ASSERT_NE(addr, nullptr);
    ASSERT_GT(len, 0);
    // The get returned with the lock still taken and one picture out of the encoder; the release
    // ends both.
    EXPECT_FALSE(venc_mtx_free());
    EXPECT_EQ(sim::encoder_counts().held, 1u);
    RgbImage img;
    EXPECT_TRUE(decode_jpeg(std::string(reinterpret_cast<char *>(addr), len), &img));
    EXPECT_EQ(img.width, 640);
    EXPECT_EQ(img.height, 480);
    EXPECT_EQ(rk_preview_jpeg_release(), 0);
    EXPECT_TRUE(venc_mtx_free());
    EXPECT_EQ(sim::encoder_counts().held, 0u);
}

// A second fetch waits in its get until the first has released, then
// waits up to 200 ms for a further picture: with one waiting it gets it,
// without one it fails.
class MediaPreviewTwoFetches : public MediaPreview, public testing::WithParamInterface<bool> {};

TEST_P(MediaPreviewTwoFetches, SecondFetchWaitsForTheFirstsRelease) {
    const bool further_picture = GetParam();
    encode_one_frame();
    unsigned char *addr = nullptr;
    int len = 0;
    ASSERT_EQ(rk_preview_jpeg_get(&addr, &len), 0);
    // The further picture is queued before the second thread starts, so its get finds one as soon
    // as the lock is free.
    if (further_picture) encode_one_frame();

    std::atomic<bool> done{false};
    // Plain ints are enough here: they are read after the join.
    int second = -100, second_len = 0;
    std::thread other([&] {
        unsigned char *a = nullptr;
        second = rk_preview_jpeg_get(&a, &second_len);
        // A failed get has already unlocked venc_mtx, so releasing after it would unlock a mutex
        // this thread does not own.
        if (second == 0) rk_preview_jpeg_release();
        done = true;
    });
    // However long we give it, the second fetch cannot get through while the
    // first picture is held.
    EXPECT_FALSE(wait_until([&] { return done.load(); }, 300ms));
    EXPECT_EQ(rk_preview_jpeg_release(), 0);
    EXPECT_TRUE(wait_until([&] { return done.load(); }, scaled(10s)));
    other.join();

    // The first release must come before the second get. Had the second fetch slipped in during
    // the hold, the trace would begin with two gets.
    std::vector<std::string> expected = {"RK_MPI_VENC_GetStream", "RK_MPI_VENC_ReleaseStream", "RK_MPI_VENC_GetStream"};
    if (further_picture) {
        EXPECT_EQ(second, 0);
        EXPECT_GT(second_len, 0);
        expected.push_back("RK_MPI_VENC_ReleaseStream");
    } else {
        EXPECT_NE(second, 0);
        EXPECT_EQ(second_len, -1);
    }
    EXPECT_EQ(stream_calls(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, MediaPreviewTwoFetches, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "FurtherPictureWaiting" : "NothingFurther");
                         });

TEST_F(MediaPreview, ClearVencDropsAFurtherPictureAndLeavesTheHeldOneIntact) {
    encode_one_frame();
    unsigned char *addr = nullptr;
    int len = 0;
    ASSERT_EQ(rk_preview_jpeg_get(&addr, &len), 0);
    // A copy of the held bytes, compared later with what then lies at the same address.
    std::string held(reinterpret_cast<char *>(addr), len);
    encode_one_frame();
    ASSERT_EQ(sim::encoder_counts().queued, 1u);

    // A stage runs it on its own thread and must not need venc_mtx.
    std::atomic<bool> cleared{false};
    std::thread stage([&] {
        clear_venc();
        cleared = true;
    });
    EXPECT_TRUE(wait_until([&] { return cleared.load(); }, scaled(10s)));
    stage.join();
    EXPECT_EQ(sim::encoder_counts().queued, 0u);

    // More pictures come and go while the first one is held.
    encode_one_frame();
    // This call runs on the thread that holds venc_mtx, so taking the lock in clear_venc would
    // block it against itself.
    clear_venc();
    EXPECT_EQ(std::string(reinterpret_cast<char *>(addr), len), held);
    RgbImage img;
    EXPECT_TRUE(decode_jpeg(held, &img));
    EXPECT_EQ(rk_preview_jpeg_release(), 0);

    unsigned char *again = nullptr;
    EXPECT_NE(rk_preview_jpeg_get(&again, &len), 0);  // nothing was left waiting
}

TEST_F(MediaPreview, ClearVencWithNothingWaitingDoesNothing) {
    testing::internal::CaptureStderr();
    clear_venc();
    // An empty encoder is the normal case for clear_venc, so it returns without logging, and
    // without a release since it got nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(stream_calls(), std::vector<std::string>{"RK_MPI_VENC_GetStream"});
    auto gets = trace_lines_of(sim::trace_lines(), "RK_MPI_VENC_GetStream");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_NE(gets[0].find(" 0 "), std::string::npos) << gets[0];  // no wait
}

// A white outline drawn into the canvas (alpha bit set) shows, half
// blended, in the next picture over the black scene; elsewhere, and in a
// picture from before the update, the scene stays black.
constexpr int kX0 = 120, kY0 = 100, kX1 = 520, kY1 = 380, kThick = 6;

// Inside the outer rectangle but not the inner one, with both end coordinates included. At x 300
// that gives y 100 to 105 and 375 to 380, six rows each.
bool on_outline(int x, int y) {
    bool in = x >= kX0 && x <= kX1 && y >= kY0 && y <= kY1;
    bool inner = x >= kX0 + kThick && x <= kX1 - kThick && y >= kY0 + kThick && y <= kY1 - kThick;
    return in && !inner;
}

// Points along the middle of the outline's four sides.
std::vector<std::pair<int, int>> outline_points() {
    // Points run along y 103 and 377 and along x 123 and 517, away from the edges, where JPEG
    // compression blurs. With 48 steps across and 33 down, that makes 162 points.
    std::vector<std::pair<int, int>> pts;
    for (int x = kX0 + 10; x < kX1 - 10; x += 8) {
        pts.push_back({x, kY0 + kThick / 2});
        pts.push_back({x, kY1 - kThick / 2});
    }
    for (int y = kY0 + 10; y < kY1 - 10; y += 8) {
        pts.push_back({kX0 + kThick / 2, y});
        pts.push_back({kX1 - kThick / 2, y});
    }
    return pts;
}

// ASSERT macros need a void function, so a failed get is recorded with ADD_FAILURE and the caller
// checks the width before reading pixels.
RgbImage fetch_picture() {
    encode_one_frame();
    unsigned char *addr = nullptr;
    int len = 0;
    RgbImage img;
    if (rk_preview_jpeg_get(&addr, &len) != 0) {
        ADD_FAILURE() << "no picture";
        return img;
    }
    bool decoded = decode_jpeg(std::string(reinterpret_cast<char *>(addr), len), &img);
    EXPECT_EQ(rk_preview_jpeg_release(), 0);
    EXPECT_TRUE(decoded);
    EXPECT_EQ(img.width, 640);
    EXPECT_EQ(img.height, 480);
    return img;
}

// White at alpha 128 over black comes out near 128, above the bright limit of 100. Values from 41
// to 99 count as neither, so a faint trace fails both ways.
int count_points(const RgbImage &img, const std::vector<std::pair<int, int>> &pts, bool want_bright) {
    int n = 0;
    for (auto &pt : pts) {
        const uint8_t *p = img.at(pt.first, pt.second);
        bool bright = p[0] >= 100 && p[1] >= 100 && p[2] >= 100;
        bool dark = p[0] <= 40 && p[1] <= 40 && p[2] <= 40;
        n += want_bright ? bright : dark;
    }
    return n;
}

TEST_F(MediaPreview, CanvasOutlineShowsInThePicture) {
    const auto pts = outline_points();
    RgbImage before = fetch_picture();
    if (before.width != 640) return;
    // All outline points are dark beforehand, so brightness found later must come from the canvas.
    EXPECT_EQ(count_points(before, pts, false), static_cast<int>(pts.size()));

    RGN_CANVAS_INFO_S info = {};
    ASSERT_EQ(RK_MPI_RGN_GetCanvasInfo(0, &info), 0);
    // The drawing loop steps 640 pixels per row and the clearing covers 480 rows, so another
    // canvas size must stop the test here.
    ASSERT_EQ(info.stSize.u32Width, 640u);
    ASSERT_EQ(info.stSize.u32Height, 480u);
    uint16_t *canvas = reinterpret_cast<uint16_t *>(static_cast<uintptr_t>(info.u64VirAddr));
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) canvas[y * 640 + x] = on_outline(x, y) ? 0xFFFF : 0;
    ASSERT_EQ(RK_MPI_RGN_UpdateCanvas(0), 0);
    RgbImage after = fetch_picture();
    // Cleared before the width check can return, so the outline does not stay over later pictures
    // even when the fetch failed.
    std::memset(canvas, 0, 640 * 480 * 2);
    ASSERT_EQ(RK_MPI_RGN_UpdateCanvas(0), 0);
    if (after.width != 640) return;

    EXPECT_EQ(count_points(after, pts, true), static_cast<int>(pts.size()));
    // The centre, a point just inside the top left corner at 140, 120, one beyond the bottom right
    // corner at 540, 400, and one left of the outline.
    const std::vector<std::pair<int, int>> off = {{320, 240}, {kX0 + 20, kY0 + 20}, {kX1 + 20, kY1 + 20}, {60, 300}};
    EXPECT_EQ(count_points(after, off, false), static_cast<int>(off.size()));
}

}  // namespace
