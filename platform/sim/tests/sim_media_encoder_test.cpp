// SPDX-License-Identifier: MIT
// The JPEG encoder and the overlay region: real pictures, the canvas as
// last updated blended with its alphas, the bounded stream queue, gets
// with time-outs, and pictures that stay intact while held.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_image.h"
#include "sim_media_fixture.h"
#include "sim_scene_test_util.h"
#include "wait.h"

namespace {

using simtest::encoder_attr;
using simtest::Media;
using simtest::TempDir;
using std::chrono::milliseconds;
using testing_support::RgbImage;

// A held picture: its stream record and pack.
struct Picture {
    VENC_PACK_S pack{};
    VENC_STREAM_S stream{};
    // The get fills pack through this pointer. A copied Picture would still point at the pack of
    // the one it was copied from, so use each object in place.
    Picture() { stream.pstPack = &pack; }
    // ms is the time-out: 0 answers at once, -1 waits without limit.
    RK_S32 get(RK_S32 ms) { return RK_MPI_VENC_GetStream(0, &stream, ms); }
    RK_S32 release() { return RK_MPI_VENC_ReleaseStream(0, &stream); }
    // Copies u32Len bytes out of the encoder's buffer, so the string outlives the release. A
    // handle that resolves to no memory gives an empty string.
    std::string bytes() const {
        auto *p = static_cast<const char *>(RK_MPI_MB_Handle2VirAddr(pack.pMbBlk));
        return p ? std::string(p, pack.u32Len) : std::string();
    }
};

// Tests call bring_up, draw through canvas and push a frame with send_one, then read the result
// with next_picture. The camera, encoder and region stay up between these steps, so one test can
// send many frames.
class Encoder : public Media {
protected:
    // A plain grey view, so anything brighter comes from the overlay.
    void SetUp() override {
        Media::SetUp();
        // Has to happen before the camera is brought up, since the scene setting is read when the
        // device starts. The empty list of rectangles leaves only the background.
        setenv("VISIOND_SIM_SCENE", dir_.write("grey.json", R"({"rects": []})").c_str(), 1);
    }

    // buffers is the encoder's stream buffer count, which limits queued and held pictures
    // together.
    void bring_up(uint32_t buffers = 2) {
        bring_up_camera();
        bring_up_encoder(buffers);
        bring_up_region();
    }

    // Takes a frame, sends it, gives it back, as the detection stage does.
    RK_S32 send_one() {
        VIDEO_FRAME_INFO_S frame{};
        RK_S32 rc = RK_MPI_VI_GetChnFrame(0, 1, &frame, -1);
        // A failed get holds nothing, so there is nothing to release.
        if (rc) return rc;
        // The frame must still be held while it is sent, so the release comes after. It also
        // follows a refused send; otherwise each refusal would use up one place of the camera's
        // depth and a later get would block for good.
        RK_S32 sent = RK_MPI_VENC_SendFrame(0, &frame, 0);
        EXPECT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 1, &frame), 0);
        return sent;
    }

    uint16_t *canvas() {
        RGN_CANVAS_INFO_S info{};
        EXPECT_EQ(RK_MPI_RGN_GetCanvasInfo(0, &info), 0);
        EXPECT_EQ(info.stSize.u32Width, 640u);
        EXPECT_EQ(info.stSize.u32Height, 480u);
        // The address travels as a 64-bit integer; the step through uintptr_t brings it to pointer
        // width first. Pixels are 16 bits each in rows of 640, so (x, y) is at index y * 640 + x.
        return reinterpret_cast<uint16_t *>(static_cast<uintptr_t>(info.u64VirAddr));
    }

    RgbImage next_picture() {
        Picture pic;
        RgbImage img;
        // Does not wait: the picture must already be queued when send_one returns.
        EXPECT_EQ(pic.get(0), 0);
        EXPECT_TRUE(testing_support::decode_jpeg(pic.bytes(), &img));
        EXPECT_EQ(pic.release(), 0);
        return img;
    }

    TempDir dir_;
};

// Integer brightness with weights that add up to 1000, so a grey pixel keeps its value: 128 in all
// three channels gives 128.
int luma(const RgbImage &img, int x, int y) {
    const uint8_t *p = img.at(x, y);
    return (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000;
}

TEST_F(Encoder, CanvasPixelsWithTheAlphaBitShowBrighter) {
    bring_up();
    uint16_t *c = canvas();
    // Clears 640 * 480 pixels of two bytes each. A zero pixel has its alpha bit clear, so it lets
    // the camera picture through.
    std::memset(c, 0, 640 * 480 * 2);
    // The top bit of an ARGB1555 pixel is its alpha. 0xFFFF and 0x7FFF are the same white and
    // differ in that bit alone, so only the first line may show.
    for (int x = 100; x < 300; ++x) c[200 * 640 + x] = 0xFFFF;  // one-pixel white line, alpha set
    for (int x = 100; x < 300; ++x) c[300 * 640 + x] = 0x7FFF;  // white, alpha clear
    ASSERT_EQ(RK_MPI_RGN_UpdateCanvas(0), 0);
    ASSERT_EQ(send_one(), 0);
    RgbImage img = next_picture();
    ASSERT_EQ(img.width, 640);
    ASSERT_EQ(img.height, 480);
    // Row 100 is well away from the lines at rows 200 and 300, so it gives the plain grey.
    int background = luma(img, 200, 100);
    EXPECT_NEAR(background, 128, 6);
    // Half-way to white at foreground alpha 128; JPEG softens a thin line a little.
    EXPECT_GT(luma(img, 200, 200), background + 35);
    // Blending white over 128 at alpha 128 of 255 gives about 128 + 127 / 2 = 191. The bounds 163
    // and 215 leave room for JPEG losses but exclude both no overlay and full white.
    EXPECT_LT(luma(img, 200, 200), 215);
    EXPECT_NEAR(luma(img, 200, 300), background, 6);
}

TEST_F(Encoder, PicturesShowTheCanvasAsLastUpdated) {
    bring_up();
    uint16_t *c = canvas();
    for (int x = 0; x < 640; ++x) c[240 * 640 + x] = 0xFFFF;
    ASSERT_EQ(RK_MPI_RGN_UpdateCanvas(0), 0);
    std::memset(c, 0, 640 * 480 * 2);  // drawn over, not updated yet
    sim::CanvasSnapshot snap = sim::region_canvas_snapshot(0);
    ASSERT_EQ(snap.pixels.size(), 640u * 480u);
    // The snapshot keeps the white line although the canvas memory is already cleared: only an
    // update carries drawing over to the pictures.
    EXPECT_EQ(snap.pixels[240 * 640 + 5], 0xFFFF);
    ASSERT_EQ(send_one(), 0);
    // 160 lies half-way between the plain grey of 128 and the blended line of about 191.
    EXPECT_GT(luma(next_picture(), 320, 240), 160);
    // This update passes on the cleared canvas, so the line vanishes from the next picture. The
    // pointer c is used on both sides of the updates, so the canvas address must not change with
    // them.
    ASSERT_EQ(RK_MPI_RGN_UpdateCanvas(0), 0);
    ASSERT_EQ(send_one(), 0);
    EXPECT_NEAR(luma(next_picture(), 320, 240), 128, 6);
    // Detached: no overlay at all.
    for (int x = 0; x < 640; ++x) c[240 * 640 + x] = 0xFFFF;
    ASSERT_EQ(RK_MPI_RGN_UpdateCanvas(0), 0);
    ASSERT_EQ(RK_MPI_RGN_DetachFromChn(0, &simtest::kVencChn), 0);
    ASSERT_EQ(send_one(), 0);
    EXPECT_NEAR(luma(next_picture(), 320, 240), 128, 6);
}

TEST_F(Encoder, QueueIsBoundedByTheStreamBufferCount) {
    bring_up(2);
    ASSERT_EQ(send_one(), 0);
    ASSERT_EQ(send_one(), 0);
    // Both buffers are taken, and since send_one sends with a time-out of 0, the third frame is
    // refused at once.
    EXPECT_EQ(static_cast<uint32_t>(send_one()), RK_ERR_BUF_FULL);
    sim::EncoderCounts n = sim::encoder_counts();
    EXPECT_EQ(n.queued, 2u);
    EXPECT_EQ(n.refused, 1u);
    // A held picture still occupies its buffer.
    Picture held;
    ASSERT_EQ(held.get(0), 0);
    // One picture queued plus one held still makes two, so a get alone makes no room; only the
    // release does.
    EXPECT_EQ(static_cast<uint32_t>(send_one()), RK_ERR_BUF_FULL);
    ASSERT_EQ(held.release(), 0);
    EXPECT_EQ(send_one(), 0);
    EXPECT_EQ(sim::encoder_counts().queued, 2u);
}

TEST_F(Encoder, HeldPictureStaysIntactWhileOthersComeAndGo) {
    bring_up(2);
    ASSERT_EQ(send_one(), 0);
    Picture held;
    ASSERT_EQ(held.get(0), 0);
    // A separate copy of the bytes; comparing it with the held buffer later shows whether any
    // other picture was written over it.
    const std::string original = held.bytes();
    for (int i = 0; i < 5; ++i) {
        // Draw something new each time, so later pictures differ.
        uint16_t *c = canvas();
        // Rows 10, 50, 90, 130 and 170. Earlier lines are not cleared, so each picture has one
        // line more than the one before and its bytes differ.
        for (int x = 0; x < 640; ++x) c[(10 + 40 * i) * 640 + x] = 0xFFFF;
        ASSERT_EQ(RK_MPI_RGN_UpdateCanvas(0), 0);
        // Of the two buffers one stays held throughout, so all five pictures must pass through the
        // other. This works only because next is released in each round.
        ASSERT_EQ(send_one(), 0);
        Picture next;  // a second get while one is held hands out the next
        ASSERT_EQ(next.get(0), 0);
        EXPECT_GT(next.stream.u32Seq, held.stream.u32Seq);
        EXPECT_NE(next.pack.pMbBlk, held.pack.pMbBlk);
        EXPECT_NE(next.bytes(), original);
        ASSERT_EQ(next.release(), 0);
    }
    EXPECT_EQ(held.bytes(), original);
    RgbImage img;
    EXPECT_TRUE(testing_support::decode_jpeg(held.bytes(), &img));
    EXPECT_EQ(held.release(), 0);
    // Five pictures from the loop and the held one.
    EXPECT_EQ(sim::encoder_counts().released, 6u);
}

TEST_F(Encoder, GetWaitsUpToItsTimeOut) {
    bring_up();
    Picture pic;
    auto start = std::chrono::steady_clock::now();
    // Nothing has been sent yet, so both gets find the queue empty. The 200 ms lower bound can
    // only be met by the second one.
    EXPECT_EQ(static_cast<uint32_t>(pic.get(0)), RK_ERR_BUF_EMPTY);
    EXPECT_EQ(static_cast<uint32_t>(pic.get(200)), RK_ERR_BUF_EMPTY);
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));

    std::atomic<RK_S32> rc{-1};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        Picture p;
        rc = p.get(-1);
        // The waiter gives its picture back itself, because the Picture is local to the thread and
        // has no destructor that would release it.
        if (rc == 0) p.release();
        done = true;
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(done);
    ASSERT_EQ(send_one(), 0);
    EXPECT_TRUE(testing_support::wait_until([&] { return done.load(); }, milliseconds(5000)));
    waiter.join();
    EXPECT_EQ(rc, 0);
}

TEST_F(Encoder, ReleasesMustNameAHeldPicture) {
    bring_up();
    ASSERT_EQ(send_one(), 0);
    Picture pic;
    ASSERT_EQ(pic.get(0), 0);
    ASSERT_EQ(pic.release(), 0);
    // The record keeps its old handle after a release, but the hold is gone. The same code answers
    // for a Picture that was never filled.
    EXPECT_EQ(static_cast<uint32_t>(pic.release()), RK_ERR_ILLEGAL_PARAM);
    Picture never;
    EXPECT_EQ(static_cast<uint32_t>(never.release()), RK_ERR_ILLEGAL_PARAM);
}

TEST_F(Encoder, QualityFactorSetsTheCompression) {
    unsetenv("VISIOND_SIM_SCENE");  // the built-in scene has edges to compress
    bring_up_camera();
    size_t sizes[2];
    const uint32_t qualities[2] = {20, 95};
    // The quality is fixed when the channel is created, so each round builds and destroys its own
    // channel. The picture must be released and receiving stopped before the destroy.
    for (int i = 0; i < 2; ++i) {
        VENC_CHN_ATTR_S attr = encoder_attr(2, qualities[i]);
        ASSERT_EQ(RK_MPI_VENC_CreateChn(0, &attr), 0);
        VENC_RECV_PIC_PARAM_S recv{-1};
        ASSERT_EQ(RK_MPI_VENC_StartRecvFrame(0, &recv), 0);
        ASSERT_EQ(send_one(), 0);
        Picture pic;
        ASSERT_EQ(pic.get(0), 0);
        sizes[i] = pic.bytes().size();
        ASSERT_EQ(pic.release(), 0);
        ASSERT_EQ(RK_MPI_VENC_StopRecvFrame(0), 0);
        ASSERT_EQ(RK_MPI_VENC_DestroyChn(0), 0);
    }
    // The high quality must be more than a quarter larger: 6 kB + 1.5 kB = 7.5 kB is below 10 kB.
    EXPECT_LT(sizes[0] + sizes[0] / 4, sizes[1]);  // flat colours: about 6 kB against 10 kB
}

TEST_F(Encoder, ChannelRulesAreCheckedLikeHardware) {
    bring_up_camera();
    struct Case {
        const char *what;
        void (*change)(VENC_CHN_ATTR_S *);
    } bad[] = {
        {"codec", [](VENC_CHN_ATTR_S *a) { a->stVencAttr.enType = 8; }},
        {"size", [](VENC_CHN_ATTR_S *a) { a->stVencAttr.u32PicWidth = 1920; }},
        {"no stream buffers", [](VENC_CHN_ATTR_S *a) { a->stVencAttr.u32StreamBufCnt = 0; }},
        {"quality 0", [](VENC_CHN_ATTR_S *a) { a->stRcAttr.stMjpegFixQp.u32Qfactor = 0; }},
        {"rate control", [](VENC_CHN_ATTR_S *a) { a->stRcAttr.enRcMode = 1; }},
    };
    for (const Case &c : bad) {
        SCOPED_TRACE(c.what);
        VENC_CHN_ATTR_S attr = encoder_attr();
        c.change(&attr);
        EXPECT_EQ(static_cast<uint32_t>(RK_MPI_VENC_CreateChn(0, &attr)), RK_ERR_ILLEGAL_PARAM);
    }
    VENC_CHN_ATTR_S attr = encoder_attr();
    ASSERT_EQ(RK_MPI_VENC_CreateChn(0, &attr), 0);
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_VENC_CreateChn(0, &attr)), RK_ERR_EXIST);
    EXPECT_EQ(static_cast<uint32_t>(send_one()), RK_ERR_NOT_PERM);  // not receiving yet
    // The count in this parameter limits how many frames are accepted: 1 takes a single frame, and
    // -1 takes them without limit.
    VENC_RECV_PIC_PARAM_S recv{1};
    ASSERT_EQ(RK_MPI_VENC_StartRecvFrame(0, &recv), 0);
    EXPECT_EQ(send_one(), 0);
    EXPECT_EQ(static_cast<uint32_t>(send_one()), RK_ERR_NOT_PERM);  // the one frame was taken

    // A frame must be held from the camera while it is sent.
    recv.s32RecvPicNum = -1;
    ASSERT_EQ(RK_MPI_VENC_StartRecvFrame(0, &recv), 0);
    VIDEO_FRAME_INFO_S frame{};
    ASSERT_EQ(RK_MPI_VI_GetChnFrame(0, 1, &frame, -1), 0);
    ASSERT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 1, &frame), 0);
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_VENC_SendFrame(0, &frame, 0)), RK_ERR_ILLEGAL_PARAM);

    Picture held;
    // This is the picture from the one accepted frame above; the refused sends queued nothing.
    ASSERT_EQ(held.get(0), 0);
    // A channel with a held picture cannot go away, since its user still reads the buffer.
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_VENC_DestroyChn(0)), RK_ERR_BUSY);
    ASSERT_EQ(held.release(), 0);
    ASSERT_EQ(RK_MPI_VENC_StopRecvFrame(0), 0);
    // Stopped but still existing gives RK_ERR_NOT_PERM; once destroyed, the channel gives
    // RK_ERR_UNEXIST.
    EXPECT_EQ(static_cast<uint32_t>(send_one()), RK_ERR_NOT_PERM);
    EXPECT_EQ(RK_MPI_VENC_DestroyChn(0), 0);
    Picture gone;
    EXPECT_EQ(static_cast<uint32_t>(gone.get(0)), RK_ERR_UNEXIST);
}

TEST_F(Encoder, RegionCallsFollowItsLife) {
    ASSERT_EQ(RK_MPI_SYS_Init(), 0);
    RGN_CANVAS_INFO_S info{};
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_RGN_GetCanvasInfo(0, &info)), RK_ERR_UNEXIST);
    bring_up_region();
    RGN_ATTR_S again{};
    again.enType = OVERLAY_RGN;
    again.unAttr.stOverlay = {RK_FMT_ARGB1555, 0, {640, 480}, 1, 0, {}};
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_RGN_Create(0, &again)), RK_ERR_EXIST);
    again.unAttr.stOverlay.enPixelFmt = 0;
    // Uses the free handle 1, so the refusal comes from the pixel format and not from a region
    // that exists already.
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_RGN_Create(1, &again)), RK_ERR_ILLEGAL_PARAM);
    EXPECT_EQ(RK_MPI_RGN_GetCanvasInfo(0, &info), 0);
    // The upper half must be zero, because simulated physical addresses have 32 bits.
    EXPECT_EQ(info.u64PhyAddr & 0xFFFFFFFF00000000ull, 0u);
    EXPECT_NE(info.u64VirAddr, 0u);
    ASSERT_EQ(RK_MPI_RGN_DetachFromChn(0, &simtest::kVencChn), 0);
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_RGN_DetachFromChn(0, &simtest::kVencChn)), RK_ERR_UNEXIST);
    ASSERT_EQ(RK_MPI_RGN_Destroy(0), 0);
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_RGN_Destroy(0)), RK_ERR_UNEXIST);
}

}  // namespace
