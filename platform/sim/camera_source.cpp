// SPDX-License-Identifier: MIT
#include "camera_source.h"

#include <sys/stat.h>

#include "scene.h"
#include "scene_jpeg_folder.h"
#include "scene_render.h"
#include "scene_video.h"

namespace sim {

// Picks the frame source for a setting by testing in turn for an empty string, a directory, a
// capture device, a video name and a scene file.
std::unique_ptr<FrameSource> camera_source_open(const std::string &setting, std::string *error) {
    if (setting.empty()) return scene_source(scene_builtin());
    struct stat st;
    const bool exists = stat(setting.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return jpeg_folder_source(setting, error);
    // The name test also sends a /dev/video path that does not exist to v4l2_source, not to the
    // scene loader.
    if ((exists && S_ISCHR(st.st_mode)) || setting.compare(0, 10, "/dev/video") == 0)
        return v4l2_source(setting, error);
    if (is_video_file_name(setting)) return video_file_source(setting, error);
    Scene scene;
    if (!scene_load_file(setting, &scene, error)) return nullptr;
    return scene_source(scene);
}

}  // namespace sim
