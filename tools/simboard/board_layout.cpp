// SPDX-License-Identifier: MIT
#include "board_layout.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Flash keeps its contents across power cycles: these are never overwritten.
bool is_flash_partition(const fs::path &rel) {
    // rfind with position 0 tests for a prefix. "dev/mtdblock0" matches; a file of that name
    // deeper down does not, since the parent must be exactly "dev".
    return rel.parent_path() == "dev" && rel.filename().string().rfind("mtdblock", 0) == 0;
}

// The walk reaches a directory before its contents, so the parent of each file exists by the time
// the file is copied. It stops at the first error and leaves what was copied so far in place.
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
            // The mode is set from the template's file, so a script can be executed even where it
            // replaces a file with other permissions.
            if (!ec) fs::permissions(to, fs::status(it->path()).permissions(), ec);
        }
        if (ec) {
            *error = "cannot copy " + it->path().string() + " to " + to.string() + ": " + ec.message();
            return false;
        }
    }
    // Reached with an error when the walk could not be opened or advanced, or a relative path
    // could not be made; copy errors have returned above.
    if (ec) {
        *error = "cannot read the board template " + from.string() + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace

// *was_new has to be settled before the template is copied, because the copy brings bin/reboot
// with it and every root would then look old. board_secret_prepare() depends on the answer.
bool board_layout(const std::string &template_dir, const std::string &root, bool *was_new, std::string *error) {
    std::error_code ec;
    *was_new = !fs::exists(fs::path(root) / "bin" / "reboot", ec);
    if (!fs::is_directory(template_dir, ec)) {
        *error = "no board template at " + template_dir;
        return false;
    }
    fs::create_directories(root, ec);
    // The error code is tested rather than the result, which is also false when the directory
    // already exists.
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

// The order of the names decides when both files are there: the detector is returned.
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
    // Each pair is a source name and a target name. Whatever `model` is called, it is stored as
    // yolov5.rknn, the name that board_model_present() looks for.
    const std::pair<std::string, const char *> files[] = {{model, "yolov5.rknn"}, {"labels.txt", "labels.txt"}};
    for (const auto &file : files) {
        fs::path from = fs::path(models_dir) / file.first;
        fs::path to = fs::path(root) / "userdata" / "model" / file.second;
        // The source is checked before the target, so a missing labels.txt in models_dir is an
        // error even on a board that has its own.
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

namespace {

// 12 characters without look-alikes (0/O, 1/I/L), in groups of four:
// about 59 bits, short enough to type from a label.
constexpr char kSecretAlphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr size_t kSecretChars = 12;

// Sets *out only when the secret is complete. The length is 12 characters plus 12 / 4 - 1 = 2
// dashes, 14 in all, in the form XXXX-XXXX-XXXX.
bool random_secret(std::string *out) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const size_t n = sizeof kSecretAlphabet - 1;
    std::string s;
    while (s.size() < kSecretChars + kSecretChars / 4 - 1) {
        unsigned char b;
        if (read(fd, &b, 1) != 1) break;
        // With n = 31, 256 % 31 is 8, so bytes from 248 up are thrown away and another is read.
        // The remaining 248 values give each letter exactly 8 chances.
        if (b >= 256 - 256 % n) continue;  // no bias towards the first letters
        // A dash is due at sizes 4 and 9. The next would be at 14, but the loop has ended by then,
        // so none trails.
        if (s.size() % 5 == 4) s += '-';
        s += kSecretAlphabet[b % n];
    }
    close(fd);
    // A failed read leaves the loop early with a short string, which must not pass as a secret.
    if (s.size() != kSecretChars + kSecretChars / 4 - 1) return false;
    *out = s;
    return true;
}

}  // namespace

// was_new must be the value board_layout() gave for this root. It matters only while there is no
// record: an existing record is used again as it is.
bool board_secret_prepare(const std::string &root, bool was_new, std::string *secret, std::string *error) {
    std::error_code ec;
    const fs::path record = fs::path(root) / "board-secret";
    secret->clear();
    if (!fs::exists(record, ec)) {
        // A root without a secret has no copy of one either: the read-only
        // partition is laid out afresh on every start.
        if (!was_new) {
            fs::remove(fs::path(root) / "oem" / "usr" / "share" / "board" / "secret", ec);
            return true;
        }
        std::string made;
        if (!random_secret(&made)) {
            *error = "cannot make the board's secret (no /dev/urandom)";
            return false;
        }
        std::ofstream out(record, std::ios::binary | std::ios::trunc);
        out << made << "\n";
        out.close();
        // Checked after the close, since buffered data may be written only then and a full disk
        // would show no earlier.
        if (!out) {
            *error = "cannot write " + record.string();
            return false;
        }
        fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write, ec);
    }
    // A new record is read back like a kept one, so both take the same path and *secret ends up
    // without the line end.
    std::ifstream in(record, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const fs::path dir = fs::path(root) / "oem" / "usr" / "share" / "board";
    fs::create_directories(dir, ec);
    std::ofstream copy(dir / "secret", std::ios::binary | std::ios::trunc);
    copy << text << "\n";
    copy.close();
    if (!copy) {
        *error = "cannot write " + (dir / "secret").string();
        return false;
    }
    fs::permissions(dir / "secret", fs::perms::owner_read | fs::perms::owner_write, ec);
    *secret = text;
    return true;
}
