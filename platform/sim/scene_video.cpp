// SPDX-License-Identifier: MIT
#include "scene_video.h"

#include <libyuv.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "scene_jpeg_folder.h"

#ifdef VISIOND_SIM_VIDEOIO
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>
#endif

namespace sim {

// Recognises video files by their ending, whatever the case, and plays one in a loop where
// VISIOND_SIM_VIDEOIO is defined. video_file_source opens the file, reads a picture to prove that
// it decodes, rewinds and hands the capture to a VideoFileSource. Each render there reads the next
// picture, so playback follows the number of calls and not the frame number. Without the macro the
// same functions exist but report no support, so callers need no conditional code.
bool is_video_file_name(const std::string &path) {
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char *ext : {".mp4", ".mkv", ".avi", ".mov", ".webm", ".mjpeg", ".mjpg", ".m4v"}) {
        const std::string e(ext);
        if (lower.size() > e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0) return true;
    }
    return false;
}

#ifdef VISIOND_SIM_VIDEOIO

bool video_files_supported() { return true; }

namespace {

class VideoFileSource : public FrameSource {
public:
    VideoFileSource(std::string path, cv::VideoCapture cap) : path_(std::move(path)), cap_(std::move(cap)) {}

    void render(uint64_t, uint8_t *nv12) override {
        if (!next_frame()) {
            // last_ holds finished NV12, so repeating it is a plain copy; grey is shown only until
            // a first picture has been decoded.
            if (have_) std::copy(last_.begin(), last_.end(), nv12);
            else grey_frame(nv12);
            return;
        }
        const int w = frame_.cols, h = frame_.rows;
        argb_.resize(static_cast<size_t>(w) * h * 4);
        // OpenCV's BGR bytes are libyuv's RGB24.
        libyuv::RGB24ToARGB(frame_.ptr<uint8_t>(), static_cast<int>(frame_.step[0]), argb_.data(), w * 4, w, h);
        cover_frame(argb_, w, h, &scaled_, nv12);
        last_.assign(nv12, nv12 + kFrameBytes);
        have_ = true;
    }

private:
    // The next picture, from the start again after the last one.
    bool next_frame() {
        // At the end of the file the first read fails, the position goes back to 0 and the second
        // read gives the opening picture. Stopping after two attempts keeps an undecodable file
        // from looping forever.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // The conversion in render reads three 8-bit channels per pixel, so other layouts
            // count as a failed read.
            if (cap_.read(frame_) && !frame_.empty() && frame_.type() == CV_8UC3) return true;
            cap_.set(cv::CAP_PROP_POS_FRAMES, 0);
        }
        return false;
    }

    std::string path_;
    cv::VideoCapture cap_;
    cv::Mat frame_;
    std::vector<uint8_t> argb_, scaled_, last_;
    bool have_ = false;
};

}  // namespace

std::unique_ptr<FrameSource> video_file_source(const std::string &path, std::string *error) {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    cv::VideoCapture cap;
    try {
        // An exception is swallowed because the isOpened test below reports the failure.
        cap.open(path, cv::CAP_FFMPEG);
    } catch (const cv::Exception &) {
    }
    cv::Mat first;
    if (!cap.isOpened() || !cap.read(first) || first.empty()) {
        *error = "cannot play the video file " + path + " (missing, unreadable or not a video)";
        return nullptr;
    }
    // Undoes the trial read, without which playback would begin at the second picture.
    cap.set(cv::CAP_PROP_POS_FRAMES, 0);
    return std::make_unique<VideoFileSource>(path, std::move(cap));
}

#else

bool video_files_supported() { return false; }

std::unique_ptr<FrameSource> video_file_source(const std::string &path, std::string *error) {
    *error = "cannot play the video file " + path + ": this simulated board was built without OpenCV's videoio";
    return nullptr;
}

#endif

}  // namespace sim
