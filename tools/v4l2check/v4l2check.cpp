// SPDX-License-Identifier: MIT
// v4l2check DEVICE [FRAMES [MIN_CHANGED]]: captures FRAMES (default 30)
// pictures from a V4L2 capture device through the simulated camera's V4L2
// source (the code that --scene /dev/videoN uses) and checks that they come
// and that the picture changes from frame to frame (a test pattern generator
// such as the kernel's vivid moves): at least MIN_CHANGED frames (default
// half of them) must differ from the one before. A frame that does not come
// leaves the last picture, so MIN_CHANGED = FRAMES - 1 also proves that every
// frame came. Prints the mode the source set on the device and one line of
// figures; exit 0 when all is well, 1 otherwise. Run by the kernel VMs
// (driver/vm/run-vms.sh) against Debian's vivid module.
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "camera_source.h"
#include "scene_video.h"

namespace {

// The mode on the device, read through a second open while the source
// streams (V4L2 lets any open read the format).
void print_mode(const char *device) {
    int fd = ::open(device, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (fd < 0 || ioctl(fd, VIDIOC_G_FMT, &f) < 0) {
        std::printf("v4l2check: mode of %s unknown: %s\n", device, std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return;
    }
    ::close(fd);
    const uint32_t c = f.fmt.pix.pixelformat;
    std::printf("v4l2check: mode %ux%u %c%c%c%c, %u bytes a line, %u a frame\n", f.fmt.pix.width,
                f.fmt.pix.height, static_cast<char>(c & 0xff), static_cast<char>((c >> 8) & 0xff),
                static_cast<char>((c >> 16) & 0xff), static_cast<char>((c >> 24) & 0xff), f.fmt.pix.bytesperline,
                f.fmt.pix.sizeimage);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: v4l2check DEVICE [FRAMES [MIN_CHANGED]]\n");
        return 2;
    }
    const int frames = argc > 2 ? std::atoi(argv[2]) : 30;
    const int min_changed = argc > 3 ? std::atoi(argv[3]) : (frames - 1) / 2;
    if (frames < 2 || frames > 100000 || min_changed < 0 || min_changed > frames - 1) {
        std::fprintf(stderr, "v4l2check: FRAMES must be 2 to 100000 and MIN_CHANGED 0 to FRAMES - 1\n");
        return 2;
    }
    std::string error;
    std::unique_ptr<sim::FrameSource> src = sim::v4l2_source(argv[1], &error);
    if (!src) {
        std::printf("v4l2check: %s\n", error.c_str());
        return 1;
    }
    print_mode(argv[1]);
    std::vector<uint8_t> a(sim::kFrameBytes), b(sim::kFrameBytes, 0);
    int changed = 0;
    for (int n = 0; n < frames; ++n) {
        src->render(static_cast<uint64_t>(n), a.data());
        if (n > 0 && std::memcmp(a.data(), b.data(), a.size()) != 0) ++changed;
        a.swap(b);
    }
    std::printf("v4l2check: %d frames of %dx%d NV12 from %s, %d changed from the one before\n", frames,
                sim::kFrameWidth, sim::kFrameHeight, argv[1], changed);
    return changed >= min_changed ? 0 : 1;
}
