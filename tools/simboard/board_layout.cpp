#include "board_layout.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Flash keeps its contents across power cycles: these are never overwritten.
bool is_flash_partition(const fs::path &rel) {
    return rel.parent_path() == "dev" && rel.filename().string().rfind("mtdblock", 0) == 0;
}

bool copy_template(const fs::path &from, const fs::path &root, std::string *error) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        fs::path rel = fs::relative(it->path(), from, ec);
        if (ec) break;
        fs::path to = root / rel;
        if (it->is_directory(ec)) {
            fs::create_directories(to, ec);
        } else if (is_flash_partition(rel) && fs::exists(to, ec)) {
            continue;
        } else {
            fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
            if (!ec) fs::permissions(to, fs::status(it->path()).permissions(), ec);
        }
        if (ec) {
            *error = "cannot copy " + it->path().string() + " to " + to.string() + ": " + ec.message();
            return false;
        }
    }
    if (ec) {
        *error = "cannot read the board template " + from.string() + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace

bool board_layout(const std::string &template_dir, const std::string &root, bool *was_new, std::string *error) {
    std::error_code ec;
    *was_new = !fs::exists(fs::path(root) / "bin" / "reboot", ec);
    if (!fs::is_directory(template_dir, ec)) {
        *error = "no board template at " + template_dir;
        return false;
    }
    fs::create_directories(root, ec);
    if (ec) {
        *error = "cannot create the board root " + root + ": " + ec.message();
        return false;
    }
    // The read-only parts (pages, scripts, proc and sys files) are laid out
    // afresh on every start, as a board boots from its read-only partition.
    if (!copy_template(template_dir, root, error)) return false;
    for (const char *dir : {"userdata/model", "userdata/firmware"}) {
        fs::create_directories(fs::path(root) / dir, ec);
        if (ec) {
            *error = std::string("cannot create ") + dir + ": " + ec.message();
            return false;
        }
    }
    return true;
}

std::string board_model_present(const std::string &root) {
    std::error_code ec;
    for (const char *name : {"yolov5.rknn", "mobilenet.rknn"})
        if (fs::exists(fs::path(root) / "userdata" / "model" / name, ec)) return name;
    return "";
}

bool board_install_demo(const std::string &models_dir, const std::string &model, const std::string &root,
                        bool *kept_labels, std::string *error) {
    std::error_code ec;
    *kept_labels = false;
    const std::pair<std::string, const char *> files[] = {{model, "yolov5.rknn"}, {"labels.txt", "labels.txt"}};
    for (const auto &file : files) {
        fs::path from = fs::path(models_dir) / file.first;
        fs::path to = fs::path(root) / "userdata" / "model" / file.second;
        if (!fs::exists(from, ec)) {
            *error = "the demo model file " + from.string() + " is missing";
            return false;
        }
        if (fs::exists(to, ec)) {
            *kept_labels = true;  // only labels.txt can be there: no model is
            continue;
        }
        fs::copy_file(from, to, fs::copy_options::none, ec);
        if (ec) {
            *error = "cannot install " + from.string() + ": " + ec.message();
            return false;
        }
    }
    return true;
}
