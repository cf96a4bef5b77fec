// SPDX-License-Identifier: MIT
// The newest preview JPEG. A get hands it out without a copy and holds the
// picture (and venc_mtx) until the matching release on the same thread; the
// web clients share one copy per picture instead, so none of them holds
// the encoder's buffer while its bytes go out.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "globals.h"
#include "log.h"
#include "media.h"
#include "rk_media.h"

namespace {
constexpr VENC_CHN kChn = 0;
constexpr RK_S32 kFetchWaitMs = 200;
}  // namespace

int rk_preview_jpeg_get(unsigned char **addr, int *len) {
    venc_mtx.lock();
    // Without the stream record (bring-up stopped before it) there is no
    // pack to receive a picture into.
    RK_S32 ret = stVencStream.pstPack ? RK_MPI_VENC_GetStream(kChn, &stVencStream, kFetchWaitMs)
                                      : static_cast<RK_S32>(RK_ERR_NULL_PTR);
    if (ret == 0) {
        const VENC_PACK_S &pack = stVencStream.pstPack[0];
        *len = static_cast<int>(pack.u32Len);
        *addr = static_cast<unsigned char *>(RK_MPI_MB_Handle2VirAddr(pack.pMbBlk));
        return 0;  // venc_mtx stays locked until the release
    }
    LOG("rk_preview_jpeg_get", "RK_MPI_VENC_GetStream fail %x\n", ret);
    *addr = nullptr;
    *len = -1;
    venc_mtx.unlock();
    return ret;
}

int rk_preview_jpeg_release() {
    RK_S32 ret = RK_MPI_VENC_ReleaseStream(kChn, &stVencStream);
    if (ret != 0) LOG("rk_preview_jpeg_release", "RK_MPI_VENC_ReleaseStream fail %x\n", ret);
    venc_mtx.unlock();
    return ret;
}

// Runs on the post-process thread for every frame; it uses a record of its
// own (on the stack: no allocation per frame) and never takes venc_mtx.
void clear_venc() {
    VENC_PACK_S pack = {};
    VENC_STREAM_S stream = {};
    stream.pstPack = &pack;
    if (RK_MPI_VENC_GetStream(kChn, &stream, 0) != 0) return;
    RK_S32 ret = RK_MPI_VENC_ReleaseStream(kChn, &stream);
    if (ret != 0) LOG("clear_venc", "RK_MPI_VENC_ReleaseStream fail %x\n", ret);
}

// ---- one fetch shared by every waiting web client ----

namespace {

// The fetch in progress and the result of the last one. Guarded by
// preview_share_mtx; the fetch itself runs without it.
struct preview_share_t {
    bool fetching = false;
    uint64_t fetches = 0;  // fetches completed
    preview_jpeg_t jpeg;   // the last fetch's picture, null when it failed
    uint64_t capture_us = 0;  // its capture time, the encoder's stamp
    int code = 0;          // the last fetch's result
};

std::mutex preview_share_mtx;
std::condition_variable preview_share_cv;
preview_share_t preview_share;

// One get, copy and release; the picture goes back to the encoder at once.
int fetch_copy(preview_jpeg_t *jpeg, uint64_t *capture_us) {
    unsigned char *addr = nullptr;
    int len = -1;
    int ret = rk_preview_jpeg_get(&addr, &len);
    if (ret != 0) return ret;
    *jpeg = std::make_shared<const std::vector<unsigned char>>(addr, addr + len);
    *capture_us = stVencStream.pstPack[0].u64PTS;  // venc_mtx is held until the release
    rk_preview_jpeg_release();
    return 0;
}

}  // namespace

int rk_preview_jpeg_next(preview_jpeg_t *jpeg) {
    uint64_t capture_us = 0;
    return rk_preview_jpeg_next(jpeg, &capture_us);
}

int rk_preview_jpeg_next(preview_jpeg_t *jpeg, uint64_t *capture_us) {
    std::unique_lock<std::mutex> lock(preview_share_mtx);
    if (preview_share.fetching) {
        // Join the fetch in progress: its picture is the next one.
        const uint64_t awaited = preview_share.fetches + 1;
        preview_share_cv.wait(lock, [&] { return preview_share.fetches >= awaited; });
    } else {
        preview_share.fetching = true;
        lock.unlock();
        preview_jpeg_t fetched;
        uint64_t captured = 0;
        int code = fetch_copy(&fetched, &captured);
        lock.lock();
        preview_share.fetching = false;
        ++preview_share.fetches;
        preview_share.jpeg = std::move(fetched);
        preview_share.capture_us = captured;
        preview_share.code = code;
        preview_share_cv.notify_all();
    }
    *jpeg = preview_share.jpeg;
    *capture_us = preview_share.jpeg ? preview_share.capture_us : 0;
    return preview_share.code;
}
