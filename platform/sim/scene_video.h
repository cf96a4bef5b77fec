// SPDX-License-Identifier: MIT
// Real pictures as the camera's view.
//
// A video file (MP4, MKV, AVI, MOV, WebM, MJPEG), decoded with OpenCV's
// videoio (FFmpeg back end) where this build has it: each camera frame
// shows the next video frame, scaled to cover 640 x 480 and cropped around
// the centre; at the end the video starts again. A frame that does not
// decode shows the last good one.
//
// A V4L2 capture device (/dev/videoN, e.g. a webcam), through the kernel's
// V4L2 API: memory-mapped streaming at the device's nearest mode to
// 640 x 480 in YUYV, UYVY, NV12 or RGB24, converted to the camera's NV12
// frames. A device that goes away mid-run is logged once and opened again
// at most once a second; meanwhile the last picture stays.
#pragma once

#include <memory>
#include <string>

#include "camera_source.h"

namespace sim {

// Whether the name ends like a video file the video source plays.
bool is_video_file_name(const std::string &path);

// Whether this build can play video files.
bool video_files_supported();

std::unique_ptr<FrameSource> video_file_source(const std::string &path, std::string *error);
std::unique_ptr<FrameSource> v4l2_source(const std::string &device, std::string *error);

}  // namespace sim
