// SPDX-License-Identifier: MIT
// The detection and classification stages on the simulated board: the frame
// from the camera, the serial bytes from the pseudo-terminal, the JSON text,
// the overlay canvas, the encoder, the log lines of every failing call, and
// in every case the buffers freed and the frame released exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "media_control.h"
#include "results_stage_board.h"
#include "stages.h"
#include "yolo_tensors.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

using namespace results_test;
using namespace std::chrono_literals;
using testing_support::scaled;
using testing_support::wait_until;
using Bytes = std::vector<uint8_t>;

// ---- did the stage free the buffers? ----
// Address sanitizer builds: a freed block is poisoned. Plain builds: free()
// is interposed and notes the watched pointers. Thread sanitizer builds
// cannot tell, and there the check is left to the other two builds.
namespace {
// One slot per buffer of the latest handed_buffers call. The index is not checked there, so a test
// may hand over at most eight buffers.
constexpr int kWatchSlots = 8;
std::atomic<void *> watched[kWatchSlots];
std::atomic<bool> watched_freed[kWatchSlots];
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreeChecked = true;
// The address alone decides. A freed block stays poisoned only until the allocator hands it out
// again, so the check belongs soon after the stage returns.
static bool freed(int slot, void *p) { return __asan_address_is_poisoned(p); }
#elif defined(__SANITIZE_THREAD__)
constexpr bool kFreeChecked = false;
static bool freed(int, void *) { return true; }
#else
constexpr bool kFreeChecked = true;
// glibc's own entry to its free. Calling free in the replacement below would lead back into it
// without end.
extern "C" void __libc_free(void *);
extern "C" void free(void *p) noexcept {
    // Idle slots hold null, so without this test free(nullptr) would match them and mark them as
    // freed.
    if (p)
        for (int i = 0; i < kWatchSlots; ++i)
            if (watched[i].load(std::memory_order_relaxed) == p) {
                // The slot is emptied before the block goes back to the allocator. The address may
                // be handed out again afterwards, and freeing that unrelated block must not count.
                watched[i] = nullptr;
                watched_freed[i] = true;
            }
    __libc_free(p);
}
static bool freed(int slot, void *) { return watched_freed[slot]; }
#endif

namespace {

// Registered during static initialisation, so rk_init runs before the first test and rk_deinit
// after the last. GoogleTest owns the object and deletes it.
const auto *const kEnv = testing::AddGlobalTestEnvironment(new MediaUp);

// malloc'd copies of the buffers, as the frame loop hands them over.
std::vector<int8_t *> handed_buffers(const std::vector<std::vector<int8_t>> &data) {
    std::vector<int8_t *> out;
    for (size_t i = 0; i < data.size(); ++i) {
        // Must come from malloc, since the stage releases the buffers with free. An empty output
        // still gets one byte, so that each pointer is a distinct block.
        int8_t *p = static_cast<int8_t *>(std::malloc(data[i].empty() ? 1 : data[i].size()));
        if (!data[i].empty()) std::memcpy(p, data[i].data(), data[i].size());
        // Cleared first: a true left by the previous test would pass for a free of this buffer.
        watched_freed[i] = false;
        watched[i] = p;
        out.push_back(p);
    }
    return out;
}

// Slot i stands for buffer i of the latest handed_buffers call. A later call reuses the slots, so
// check one set of buffers before handing over the next.
void expect_freed(const std::vector<int8_t *> &buffers) {
    if (!kFreeChecked) return;
    for (size_t i = 0; i < buffers.size(); ++i) EXPECT_TRUE(freed(static_cast<int>(i), buffers[i])) << "buffer " << i;
}

std::vector<std::string> calls_among(const std::vector<std::string> &of) {
    return testing_support::only(testing_support::trace_calls(sim::trace_lines()), of);
}

// Waits for n bytes but returns everything received by then, so surplus bytes fail the caller's
// comparison as well as missing ones.
Bytes serial_frame(size_t n) {
    EXPECT_TRUE(board->pty.wait_bytes(n, scaled(10s))) << "serial bytes: " << board->pty.bytes().size();
    return board->pty.bytes();
}

class Stage : public testing::Test {
  protected:
    // Order matters: the faults go first so that draining is not hit by one, and the trace is
    // cleared after draining, whose RK_MPI_VENC_GetStream calls would otherwise stand in front of
    // the stage's own. The failure loops call this again for each case.
    void SetUp() override {
        sim::faults_set("");
        drain_pictures();
        board->pty.clear();
        sim::trace_clear();
        std::lock_guard<std::mutex> lock(json_mtx);
        json_result.clear();
    }
    // Without this, a fault set by the last test would still be active when rk_deinit runs.
    void TearDown() override { sim::faults_set(""); }
};

std::string json_now() {
    std::lock_guard<std::mutex> lock(json_mtx);
    return json_result;
}

// ---- detection ----

// The worked example: output 1, anchor 0, row 10, column 20 decodes to
// score 204, class 0, box 316, 157, 346, 172.
results_test::YoloTensors worked_example() {
    auto t = results_test::make_tensors(640, 480, 80, -10, 0.05f);
    const int8_t box[4] = {2, -2, 0, -5};
    results_test::put_cell(t, 1, 0, 10, 20, box, 10, 0, 6);
    // The stage takes the class count from this global and not from its arguments, so building the
    // example sets it each time; another test leaves it at 81.
    num_labels = 80;
    return t;
}

// Sync EB 90, count 1, score CC (204), class 0, then low byte first 3C 01 (316), 9D 00 (157), 5A
// 01 (346), AC 00 (172), and the check byte 70.
const Bytes kWorkedFrame = {0xEB, 0x90, 0x01, 0xCC, 0x00, 0x3C, 0x01, 0x9D, 0x00, 0x5A, 0x01, 0xAC, 0x00, 0x70};
const char *const kWorkedJson = "[[204,0,316,157,346,172]]";
const std::vector<std::string> kDetectionCalls = {"RK_MPI_VENC_GetStream", "RK_MPI_RGN_GetCanvasInfo",
                                                  "RK_MPI_RGN_UpdateCanvas", "RK_MPI_VENC_SendFrame",
                                                  "RK_MPI_VI_ReleaseChnFrame"};

using DetectionStage = Stage;

TEST_F(DetectionStage, WorkedBoxGoesToSerialJsonCanvasAndEncoder) {
    auto t = worked_example();
    const VIDEO_FRAME_INFO_S frame = take_frame();
    const auto buffers = handed_buffers(t.data);
    // Read before the call, because the encoder works on its own and may finish the picture before
    // the checks below.
    const uint64_t encoded = sim::encoder_counts().encoded;
    yolov5_post_process_func(buffers, t.attrs, frame);

    EXPECT_EQ(serial_frame(kWorkedFrame.size()), kWorkedFrame);
    EXPECT_EQ(json_now(), kWorkedJson);

    const sim::CanvasSnapshot c = sim::region_canvas_snapshot(0);
    ASSERT_EQ(c.width, 640u);
    ASSERT_EQ(c.height, 480u);
    auto px = [&](int x, int y) { return c.pixels[static_cast<size_t>(y) * c.width + x]; };
    size_t white = 0;
    for (uint16_t p : c.pixels) white += p == 0xFFFF;
    for (int x = 316; x <= 345; ++x) EXPECT_TRUE(px(x, 157) == 0xFFFF && px(x, 172) == 0xFFFF) << x;
    for (int y = 157; y <= 171; ++y) EXPECT_TRUE(px(316, y) == 0xFFFF && px(346, y) == 0xFFFF) << y;
    EXPECT_EQ(px(346, 172), 0);
    EXPECT_EQ(white, 89u);  // the outline and nothing else

    // clear_venc's look at the encoder (no waiting) comes before the drawing
    const auto calls = calls_among(kDetectionCalls);
    // Equality of the whole list fixes the order and also shows that none of these calls is made
    // twice.
    EXPECT_EQ(calls, kDetectionCalls);
    const auto gets = testing_support::trace_lines_of(sim::trace_lines(), "RK_MPI_VENC_GetStream");
    ASSERT_FALSE(gets.empty());
    EXPECT_EQ(gets[0].rfind("RK_MPI_VENC_GetStream 0 0 ", 0), 0u) << gets[0];
    EXPECT_EQ(calls_for_frame("RK_MPI_VENC_SendFrame", frame), 1u);
    EXPECT_EQ(calls_for_frame("RK_MPI_VI_ReleaseChnFrame", frame), 1u);
    // Sending only hands the picture over; the count may rise later, so it is polled with a time
    // limit.
    EXPECT_TRUE(wait_until([&] { return sim::encoder_counts().encoded > encoded; }, scaled(10s)));
    expect_freed(buffers);
}

TEST_F(DetectionStage, NoDetectionClearsTheCanvasAndStillEncodes) {
    // boxes from an earlier frame first, then a frame without any
    auto t = worked_example();
    yolov5_post_process_func(handed_buffers(t.data), t.attrs, take_frame());
    // The first frame's bytes must all have arrived before the clear, or late ones would mix with
    // the four bytes expected below.
    ASSERT_TRUE(board->pty.wait_bytes(kWorkedFrame.size(), scaled(10s)));
    board->pty.clear();
    sim::trace_clear();

    auto empty = results_test::make_tensors(640, 480, 80, -10, 0.05f);
    const VIDEO_FRAME_INFO_S frame = take_frame();
    const auto buffers = handed_buffers(empty.data);
    yolov5_post_process_func(buffers, empty.attrs, frame);

    EXPECT_EQ(serial_frame(4), (Bytes{0xEB, 0x90, 0x00, 0x00}));
    EXPECT_EQ(json_now(), "[]");
    const sim::CanvasSnapshot c = sim::region_canvas_snapshot(0);
    ASSERT_EQ(c.pixels.size(), 640u * 480u);
    // The white outline from the first frame would still be here if the stage skipped the canvas
    // update for an empty list.
    for (size_t i = 0; i < c.pixels.size(); ++i) ASSERT_EQ(c.pixels[i], 0) << i;
    EXPECT_EQ(calls_for_frame("RK_MPI_VENC_SendFrame", frame), 1u);
    EXPECT_EQ(calls_for_frame("RK_MPI_VI_ReleaseChnFrame", frame), 1u);
    expect_freed(buffers);
}

// Tensors that do not fit the label count decode to nothing; the frame still
// goes its way.
TEST_F(DetectionStage, TensorsShorterThanTheLabelsNeedGiveNoDetection) {
    auto t = worked_example();
    // Set after worked_example, which puts 80 back. The tensors are built for 80 classes, so 81
    // needs more data than they hold.
    num_labels = 81;
    const VIDEO_FRAME_INFO_S frame = take_frame();
    const auto buffers = handed_buffers(t.data);
    yolov5_post_process_func(buffers, t.attrs, frame);
    EXPECT_EQ(serial_frame(4), (Bytes{0xEB, 0x90, 0x00, 0x00}));
    EXPECT_EQ(json_now(), "[]");
    EXPECT_EQ(calls_for_frame("RK_MPI_VI_ReleaseChnFrame", frame), 1u);
    expect_freed(buffers);
}

struct FailureCase {
    const char *call;
    // source_line finds the line number by this text at run time, so the statement may move within
    // its file but its wording must stay.
    const char *statement;  // source text of the logging statement
    const char *file;
    std::string message;
    std::vector<std::string> calls;  // of kDetectionCalls / kClassificationCalls, in order
};

// Written in capitals for the fault setting; the log prints the same code in small letters, with
// or without 0x.
constexpr const char *kCode = "0xA0008005";

// Without a canvas the stage skips the update and the encoder, but not the release. In the other
// cases all five calls are made.
const FailureCase kDetectionFailures[] = {
    {"RK_MPI_RGN_GetCanvasInfo", "RK_MPI_RGN_GetCanvasInfo failed with", "service/results/detection_stage.cpp",
     "RK_MPI_RGN_GetCanvasInfo failed with 0xa0008005!\n",
     {"RK_MPI_VENC_GetStream", "RK_MPI_RGN_GetCanvasInfo", "RK_MPI_VI_ReleaseChnFrame"}},
    {"RK_MPI_RGN_UpdateCanvas", "RK_MPI_RGN_UpdateCanvas failed with", "service/results/detection_stage.cpp",
     "RK_MPI_RGN_UpdateCanvas failed with 0xa0008005!\n", kDetectionCalls},
    {"RK_MPI_VENC_SendFrame", "RK_MPI_VENC_SendFrame failed with", "service/results/stage_steps.cpp",
     "RK_MPI_VENC_SendFrame failed with 0xa0008005!\n", kDetectionCalls},
    {"RK_MPI_VI_ReleaseChnFrame", "RK_MPI_VI_ReleaseChnFrame fail", "service/results/stage_steps.cpp",
     "RK_MPI_VI_ReleaseChnFrame fail a0008005", kDetectionCalls},
};

// The frame is handed back once more when the stage's own release failed,
// so the camera keeps its frames in circulation for the next test.
void give_back_if_refused(const FailureCase &c, const VIDEO_FRAME_INFO_S &frame) {
    if (std::string(c.call) != "RK_MPI_VI_ReleaseChnFrame") return;
    // The fault must be off first, or this release would be refused too.
    sim::faults_set("");
    EXPECT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 1, &frame), 0) << "the stage's failed release kept the frame";
}

TEST_F(DetectionStage, EachFailureIsLoggedAndTheRemainingStepsRun) {
    for (const FailureCase &c : kDetectionFailures) {
        SCOPED_TRACE(c.call);
        SetUp();
        sim::faults_set(std::string(c.call) + "=" + kCode);
        auto t = worked_example();
        const VIDEO_FRAME_INFO_S frame = take_frame();
        const auto buffers = handed_buffers(t.data);
        const sim::CanvasSnapshot before = sim::region_canvas_snapshot(0);
        testing::internal::CaptureStderr();
        yolov5_post_process_func(buffers, t.attrs, frame);
        const std::string log = testing::internal::GetCapturedStderr();

        EXPECT_TRUE(logged(log, "yolov5_post_process_func", c.file, c.statement, c.message)) << log;
        EXPECT_EQ(calls_among(kDetectionCalls), c.calls);
        EXPECT_EQ(serial_frame(kWorkedFrame.size()), kWorkedFrame);
        EXPECT_EQ(json_now(), kWorkedJson);
        // Still 1 when the release itself fails, so it is not retried. give_back_if_refused makes
        // a second call for the same frame and therefore comes after this count.
        EXPECT_EQ(calls_for_frame("RK_MPI_VI_ReleaseChnFrame", frame), 1u);
        if (std::string(c.call) == "RK_MPI_RGN_GetCanvasInfo") {
            EXPECT_EQ(sim::region_canvas_snapshot(0).pixels, before.pixels) << "canvas not updated";
        }
        expect_freed(buffers);
        give_back_if_refused(c, frame);
    }
}

// ---- classification ----

const std::vector<std::string> kClassificationCalls = {"RK_MPI_VENC_GetStream", "RK_MPI_RGN_GetCanvasInfo",
                                                       "RK_MPI_RGN_UpdateCanvas", "RK_MPI_VENC_SendFrame",
                                                       "RK_MPI_VI_ReleaseChnFrame"};

std::vector<rknn_tensor_attr> records_of(const std::vector<uint32_t> &elems) {
    std::vector<rknn_tensor_attr> attrs;
    for (uint32_t n : elems) {
        rknn_tensor_attr a;
        std::memset(&a, 0, sizeof a);
        a.n_elems = a.size = n;
        attrs.push_back(a);
    }
    return attrs;
}

// Same bits, other type: 240 becomes -16 in the buffer, and the stage must report it as 240 again.
std::vector<int8_t> as_bytes(const Bytes &b) { return std::vector<int8_t>(b.begin(), b.end()); }

using ClassificationStage = Stage;

TEST_F(ClassificationStage, ThreeScoresGoToSerialAndJsonAndNothingIsDrawn) {
    const VIDEO_FRAME_INFO_S frame = take_frame();
    const auto buffers = handed_buffers({as_bytes({12, 240, 3})});
    const uint64_t encoded = sim::encoder_counts().encoded;
    mobilenet_post_process_func(buffers, records_of({3}), frame);

    EXPECT_EQ(serial_frame(7), (Bytes{0xEB, 0x90, 0x03, 0x0C, 0xF0, 0x03, 0x07}));
    EXPECT_EQ(json_now(), "[12,240,3]");
    // The names filtered for include the two region calls, so their absence here shows that the
    // canvas was left alone.
    EXPECT_EQ(calls_among(kClassificationCalls),
              (std::vector<std::string>{"RK_MPI_VENC_GetStream", "RK_MPI_VENC_SendFrame", "RK_MPI_VI_ReleaseChnFrame"}));
    EXPECT_EQ(calls_for_frame("RK_MPI_VENC_SendFrame", frame), 1u);
    EXPECT_EQ(calls_for_frame("RK_MPI_VI_ReleaseChnFrame", frame), 1u);
    EXPECT_TRUE(wait_until([&] { return sim::encoder_counts().encoded > encoded; }, scaled(10s)));
    expect_freed(buffers);
}

TEST_F(ClassificationStage, AThousandClassesAreAllReported) {
    Bytes scores(1000);
    for (size_t i = 0; i < scores.size(); ++i) scores[i] = static_cast<uint8_t>(i % 251);
    const VIDEO_FRAME_INFO_S frame = take_frame();
    const auto buffers = handed_buffers({as_bytes(scores)});
    mobilenet_post_process_func(buffers, records_of({1000}), frame);

    const Bytes f = serial_frame(1004);
    ASSERT_EQ(f.size(), 1004u);
    // 1000 - 3 * 256 = 232: the count byte wraps while all 1000 scores follow.
    EXPECT_EQ(f[2], 232);
    EXPECT_EQ(Bytes(f.begin() + 3, f.end() - 1), scores);
    std::string expected = "[";
    for (size_t i = 0; i < scores.size(); ++i) expected += (i ? "," : "") + std::to_string(scores[i]);
    EXPECT_EQ(json_now(), expected + "]");
    expect_freed(buffers);
}

TEST_F(ClassificationStage, OnlyTheFirstOutputIsReportedAndBothAreFreed) {
    const VIDEO_FRAME_INFO_S frame = take_frame();
    const auto buffers = handed_buffers({as_bytes({1, 2}), as_bytes({9, 9, 9, 9})});
    mobilenet_post_process_func(buffers, records_of({2, 4}), frame);
    // Count, scores and check come from the first output only; the four 9s of the second show up
    // nowhere, yet its buffer must be freed.
    EXPECT_EQ(serial_frame(6), (Bytes{0xEB, 0x90, 0x02, 0x01, 0x02, 0x45}));
    EXPECT_EQ(json_now(), "[1,2]");
    EXPECT_EQ(calls_for_frame("RK_MPI_VI_ReleaseChnFrame", frame), 1u);
    expect_freed(buffers);
}

TEST_F(ClassificationStage, NoElementsGiveAnEmptyVector) {
    const VIDEO_FRAME_INFO_S frame = take_frame();
    const auto buffers = handed_buffers({as_bytes({7})});
    // The length comes from the record's element count and not from the buffer, which holds a 7
    // that must not be reported.
    mobilenet_post_process_func(buffers, records_of({0}), frame);
    EXPECT_EQ(serial_frame(4), (Bytes{0xEB, 0x90, 0x00, 0x00}));
    EXPECT_EQ(json_now(), "[]");
    expect_freed(buffers);
}

// Both logging statements are the ones the detection stage uses, in stage_steps.cpp; only the
// function name in the log line differs. A refused picture does not keep the frame from being
// released.
const FailureCase kClassificationFailures[] = {
    {"RK_MPI_VENC_SendFrame", "RK_MPI_VENC_SendFrame failed with", "service/results/stage_steps.cpp",
     "RK_MPI_VENC_SendFrame failed with 0xa0008005!\n",
     {"RK_MPI_VENC_GetStream", "RK_MPI_VENC_SendFrame", "RK_MPI_VI_ReleaseChnFrame"}},
    {"RK_MPI_VI_ReleaseChnFrame", "RK_MPI_VI_ReleaseChnFrame fail", "service/results/stage_steps.cpp",
     "RK_MPI_VI_ReleaseChnFrame fail a0008005",
     {"RK_MPI_VENC_GetStream", "RK_MPI_VENC_SendFrame", "RK_MPI_VI_ReleaseChnFrame"}},
};

TEST_F(ClassificationStage, EachFailureIsLoggedAndTheRemainingStepsRun) {
    for (const FailureCase &c : kClassificationFailures) {
        SCOPED_TRACE(c.call);
        SetUp();
        sim::faults_set(std::string(c.call) + "=" + kCode);
        const VIDEO_FRAME_INFO_S frame = take_frame();
        const auto buffers = handed_buffers({as_bytes({12, 240, 3})});
        testing::internal::CaptureStderr();
        mobilenet_post_process_func(buffers, records_of({3}), frame);
        const std::string log = testing::internal::GetCapturedStderr();

        EXPECT_TRUE(logged(log, "mobilenet_post_process_func", c.file, c.statement, c.message)) << log;
        EXPECT_EQ(calls_among(kClassificationCalls), c.calls);
        EXPECT_EQ(serial_frame(7), (Bytes{0xEB, 0x90, 0x03, 0x0C, 0xF0, 0x03, 0x07}));
        EXPECT_EQ(json_now(), "[12,240,3]");
        EXPECT_EQ(calls_for_frame("RK_MPI_VI_ReleaseChnFrame", frame), 1u);
        expect_freed(buffers);
        give_back_if_refused(c, frame);
    }
}

}  // namespace
