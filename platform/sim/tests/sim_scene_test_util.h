// SPDX-License-Identifier: MIT
// Helpers of the scene tests: temporary files and frames as RGB.
#pragma once

#include <libyuv.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "rk_media.h"

namespace simtest {

// A fresh temporary directory, removed with its files on destruction.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/sim_scene_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string &path() const { return path_; }
    std::string write(const std::string &name, const std::string &text) const {
        std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

private:
    std::string path_;
};

// A held camera frame as 640 x 480 RGB (the 2-D accelerator's conversion).
struct FrameRgb {
    std::vector<uint8_t> argb;  // B, G, R, A
    void rgb(int x, int y, uint8_t out[3]) const {
        const uint8_t *p = &argb[(static_cast<size_t>(y) * 640 + x) * 4];
        out[0] = p[2];
        out[1] = p[1];
        out[2] = p[0];
    }
};

inline FrameRgb frame_rgb(const VIDEO_FRAME_INFO_S &frame) {
    FrameRgb f;
    f.argb.resize(640 * 480 * 4);
    auto *nv12 = static_cast<const uint8_t *>(RK_MPI_MB_Handle2VirAddr(frame.stVFrame.pMbBlk));
    libyuv::NV12ToARGB(nv12, 640, nv12 + 640 * 480, 640, f.argb.data(), 640 * 4, 640, 480);
    return f;
}

}  // namespace simtest
