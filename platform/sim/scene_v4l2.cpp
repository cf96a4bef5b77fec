// SPDX-License-Identifier: MIT
// A V4L2 capture device as the camera's view (scene_video.h).
#include <errno.h>
#include <fcntl.h>
#include <libyuv.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "scene_jpeg_folder.h"
#include "scene_video.h"

namespace sim {
namespace {

// Captures pictures from a V4L2 device and keeps frames coming while the device is gone.
// V4l2Device owns the descriptor, the mapped buffers and the agreed format: open_device queues the
// buffers and starts the stream, and grab takes one filled buffer, converts it and queues it
// again. V4l2Source calls grab once per render, closes the device on failure and reopens it later.
// Its last_ picture is what the caller receives in either case. Rendering waits for the device, so
// the frame number is ignored.
constexpr unsigned kBuffers = 4;
constexpr int kWaitMs = 1000;  // a frame must come within this
constexpr auto kRetryEvery = std::chrono::seconds(1);

// A signal can interrupt an ioctl before it has done its work; that is no device failure, so the
// request is repeated.
int xioctl(int fd, unsigned long req, void *arg) {
    int r;
    do r = ioctl(fd, req, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

class V4l2Device {
public:
    ~V4l2Device() { close_device(); }

    // Opens, sets the nearest mode to 640 x 480 and starts streaming.
    bool open_device(const std::string &path, std::string *error) {
        // Non-blocking mode keeps VIDIOC_DQBUF from hanging; the waiting happens in poll, which
        // has a time limit.
        fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return fail(error, path + ": " + std::strerror(errno));
        v4l2_capability cap{};
        if (xioctl(fd_, VIDIOC_QUERYCAP, &cap) < 0) return fail(error, path + ": not a V4L2 device");
        // capabilities covers the whole physical device, device_caps just the opened node. A
        // device with several nodes may report capture although this node has none, so the
        // narrower set is used when present.
        const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING))
            return fail(error, path + ": not a streaming video capture device");
        // Has to come before the buffers are requested, because their size follows from the
        // format. On failure set_format has already filled *error and closed the device.
        if (!set_format(path, error)) return false;
        v4l2_requestbuffers req{};
        req.count = kBuffers;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        // The driver may grant another number than kBuffers and writes it back to req.count, which
        // the loop below relies on.
        if (xioctl(fd_, VIDIOC_REQBUFS, &req) < 0 || req.count < 2) return fail(error, path + ": no capture buffers");
        for (unsigned i = 0; i < req.count; ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            if (xioctl(fd_, VIDIOC_QUERYBUF, &b) < 0) return fail(error, path + ": VIDIOC_QUERYBUF failed");
            void *p = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
            if (p == MAP_FAILED) return fail(error, path + ": mmap failed");
            // Stored in index order, so that maps_[b.index] in grab finds the right buffer, and
            // before queueing, so that close_device unmaps it if that step fails.
            maps_.push_back({p, b.length});
            // The driver can only fill buffers that are queued, so each one is handed over before
            // streaming starts.
            if (xioctl(fd_, VIDIOC_QBUF, &b) < 0) return fail(error, path + ": VIDIOC_QBUF failed");
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) return fail(error, path + ": VIDIOC_STREAMON failed");
        return true;
    }

    // Also cleans up after a half-finished open, since maps_ holds just what was mapped. The
    // stream stops before the memory is unmapped, and a second call returns at once because fd_ is
    // -1.
    void close_device() {
        if (fd_ < 0) return;
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        xioctl(fd_, VIDIOC_STREAMOFF, &type);
        for (const Map &m : maps_) munmap(m.addr, m.len);
        maps_.clear();
        ::close(fd_);
        fd_ = -1;
    }

    bool is_open() const { return fd_ >= 0; }

    // Waits for the next frame and converts it; false when the device failed.
    bool grab(uint8_t *nv12, std::string *error) {
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, kWaitMs);
        if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            *error = r == 0 ? "no frame within 1 s" : "the device went away";
            return false;
        }
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_DQBUF, &b) < 0) {
            *error = std::string("VIDIOC_DQBUF: ") + std::strerror(errno);
            // EAGAIN means that no buffer was ready after all, not that the device broke. It
            // counts as success and nv12 keeps its earlier content.
            return errno == EAGAIN;
        }
        // A buffer the driver marked as damaged is not converted, but it still goes back to the
        // queue below; otherwise the driver would run out of buffers.
        if (b.index < maps_.size() && !(b.flags & V4L2_BUF_FLAG_ERROR))
            convert(static_cast<const uint8_t *>(maps_[b.index].addr), b.bytesused, nv12);
        if (xioctl(fd_, VIDIOC_QBUF, &b) < 0) {
            *error = std::string("VIDIOC_QBUF: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

private:
    struct Map {
        void *addr;
        size_t len;
    };

    // The callers build text before the call, so strerror(errno) is read before closing can change
    // errno. The constant false lets them return the result directly.
    bool fail(std::string *error, const std::string &text) {
        *error = text;
        close_device();
        return false;
    }

    bool set_format(const std::string &path, std::string *error) {
        // The formats are tried in order of preference, and the first one the driver really
        // accepts wins.
        for (uint32_t fourcc : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_RGB24}) {
            v4l2_format f{};
            f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            f.fmt.pix.width = kFrameWidth;
            f.fmt.pix.height = kFrameHeight;
            f.fmt.pix.pixelformat = fourcc;
            f.fmt.pix.field = V4L2_FIELD_NONE;
            // VIDIOC_S_FMT can succeed and still substitute its own values, so the returned pixel
            // format is compared with the request. Another size is fine within the bounds, as
            // cover_frame scales it: a device answering 1280 x 720 is accepted.
            if (xioctl(fd_, VIDIOC_S_FMT, &f) == 0 && f.fmt.pix.pixelformat == fourcc && f.fmt.pix.width >= 2 &&
                f.fmt.pix.height >= 2 && f.fmt.pix.width <= 8192 && f.fmt.pix.height <= 8192) {
                fourcc_ = fourcc;
                width_ = static_cast<int>(f.fmt.pix.width);
                height_ = static_cast<int>(f.fmt.pix.height);
                // Rows may carry padding, so the stride is kept apart from the width.
                stride_ = static_cast<int>(f.fmt.pix.bytesperline);
                return true;
            }
        }
        return fail(error, path + ": offers none of YUYV, UYVY, NV12, RGB24");
    }

    void convert(const uint8_t *src, size_t bytes, uint8_t *nv12) {
        const int w = width_, h = height_;
        // The bytes a full picture takes: 640 x 480 needs 640 * 480 * 3 / 2 = 460800 in NV12, and
        // 1280 * 480 = 614400 in YUYV with a stride of 1280.
        const size_t need = fourcc_ == V4L2_PIX_FMT_NV12 ? static_cast<size_t>(stride_ ? stride_ : w) * h * 3 / 2
                                                         : static_cast<size_t>(stride_) * h;
        if (bytes < need) return;  // a short frame keeps the last picture
        argb_.resize(static_cast<size_t>(w) * h * 4);
        uint8_t *dst = argb_.data();
        if (fourcc_ == V4L2_PIX_FMT_YUYV)
            libyuv::YUY2ToARGB(src, stride_, dst, w * 4, w, h);
        else if (fourcc_ == V4L2_PIX_FMT_UYVY)
            libyuv::UYVYToARGB(src, stride_, dst, w * 4, w, h);
        else if (fourcc_ == V4L2_PIX_FMT_NV12) {
            const int s = stride_ ? stride_ : w;
            // The interleaved chroma plane starts after h rows of luma and has the same stride.
            libyuv::NV12ToARGB(src, s, src + static_cast<size_t>(s) * h, s, dst, w * 4, w, h);
        } else
            libyuv::RAWToARGB(src, stride_, dst, w * 4, w, h);  // RGB24: R, G, B bytes
        cover_frame(argb_, w, h, &scaled_, nv12);
    }

    int fd_ = -1;
    std::vector<Map> maps_;
    uint32_t fourcc_ = 0;
    int width_ = 0, height_ = 0, stride_ = 0;
    std::vector<uint8_t> argb_, scaled_;
};

class V4l2Source : public FrameSource {
public:
    // Takes a device that is already open. The grey picture covers the time until the first good
    // frame.
    V4l2Source(std::string path, std::unique_ptr<V4l2Device> dev) : path_(std::move(path)), dev_(std::move(dev)) {
        grey_frame(last_.data());
    }

    void render(uint64_t, uint8_t *nv12) override {
        std::string error;
        // The steady clock keeps the retry interval right when the wall clock is set.
        if (!dev_->is_open() && std::chrono::steady_clock::now() >= retry_at_) {
            if (dev_->open_device(path_, &error)) {
                std::fprintf(stderr, "simulated camera: %s is back\n", path_.c_str());
                failing_ = false;
            } else {
                retry_at_ = std::chrono::steady_clock::now() + kRetryEvery;
            }
        }
        if (dev_->is_open()) {
            // Grabs into last_ and not into nv12: when grab succeeds without converting anything,
            // the previous picture is still there to copy.
            if (dev_->grab(last_.data(), &error)) {
                std::copy(last_.begin(), last_.end(), nv12);
                return;
            }
            dev_->close_device();
            retry_at_ = std::chrono::steady_clock::now() + kRetryEvery;
        }
        // One message per outage: failing_ is cleared only by a successful reopen. The first
        // failing call is the one whose grab filled error, so the text is present when it is
        // printed.
        if (!failing_) {
            std::fprintf(stderr, "simulated camera: %s: %s; trying again every second\n", path_.c_str(),
                         error.c_str());
            failing_ = true;
        }
        std::copy(last_.begin(), last_.end(), nv12);
        // Without a device the camera would render again at once: pace it.
        if (!dev_->is_open()) usleep(100 * 1000);
    }

private:
    std::string path_;
    std::unique_ptr<V4l2Device> dev_;
    std::vector<uint8_t> last_ = std::vector<uint8_t>(kFrameBytes);
    bool failing_ = false;
    std::chrono::steady_clock::time_point retry_at_{};
};

}  // namespace

// Opening before the source exists turns a wrong path into an error at once, instead of a source
// that shows grey and retries.
std::unique_ptr<FrameSource> v4l2_source(const std::string &device, std::string *error) {
    auto dev = std::make_unique<V4l2Device>();
    if (!dev->open_device(device, error)) {
        *error = "cannot capture from " + *error;
        return nullptr;
    }
    return std::make_unique<V4l2Source>(device, std::move(dev));
}

}  // namespace sim
