// SPDX-License-Identifier: MIT
// The shared preview stream record: zeroed, with storage for the one pack
// that carries a whole JPEG picture.
#include <cstdlib>
#include <mutex>

#include "globals.h"
#include "media_steps.h"

void venc_stream_init() {
    std::free(stVencStream.pstPack);
    stVencStream = VENC_STREAM_S{};
    stVencStream.pstPack = static_cast<VENC_PACK_S *>(std::calloc(1, sizeof(VENC_PACK_S)));
}

// Waits for a preview fetch that still holds a picture through the record.
void venc_stream_deinit() {
    std::lock_guard<std::mutex> lock(venc_mtx);
    std::free(stVencStream.pstPack);
    stVencStream.pstPack = nullptr;
}
