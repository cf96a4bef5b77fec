// SPDX-License-Identifier: MIT
// v4l2check DEVICE [FRAMES]: captures FRAMES (default 30) pictures from a V4L2
// capture device through the simulated camera's V4L2 source (the code that
// --scene /dev/videoN uses) and checks that they come and that the picture
// changes from frame to frame (a test pattern generator such as the
// kernel's vivid moves). Meant to run inside a test kernel's VM with vivid
// loaded; exit 0 when all is well, 1 otherwise, with one line of figures.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "camera_source.h"
#include "scene_video.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: v4l2check DEVICE [FRAMES]\n");
        return 2;
    }
    const int frames = argc > 2 ? std::atoi(argv[2]) : 30;
    std::string error;
    std::unique_ptr<sim::FrameSource> src = sim::v4l2_source(argv[1], &error);
    if (!src) {
        std::printf("v4l2check: %s\n", error.c_str());
        return 1;
    }
    std::vector<uint8_t> a(sim::kFrameBytes), b(sim::kFrameBytes, 0);
    int changed = 0;
    for (int n = 0; n < frames; ++n) {
        src->render(static_cast<uint64_t>(n), a.data());
        if (n > 0 && std::memcmp(a.data(), b.data(), a.size()) != 0) ++changed;
        a.swap(b);
    }
    std::printf("v4l2check: %d frames of %dx%d NV12 from %s, %d changed from the one before\n", frames,
                sim::kFrameWidth, sim::kFrameHeight, argv[1], changed);
    return frames > 1 && changed >= (frames - 1) / 2 ? 0 : 1;
}
