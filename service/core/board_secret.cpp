// SPDX-License-Identifier: MIT
#include "board_secret.h"

#include <fstream>
#include <iterator>

#include "board_path.h"
#include "log.h"

namespace {

// Reads the board's secret file into one process-wide string, which stays empty unless the whole
// content passes the checks.
constexpr size_t kMaxSecretBytes = 128;
std::string g_secret;

}  // namespace

void board_secret_load() {
    // Cleared first, so that each early return below leaves the board without a secret.
    g_secret.clear();
    std::ifstream in(board_path(kBoardSecretPath), std::ios::binary);
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    bool usable = !text.empty() && text.size() <= kMaxSecretBytes;
    // Space (0x20) and DEL (0x7f) fail, and so do bytes from 0x80 up, whether char is signed or
    // not.
    for (char c : text) usable = usable && c > 0x20 && c < 0x7f;
    if (!usable) {
        LOG("board_secret", "board secret %s unusable (empty, too long or not printable), ignored\n",
            kBoardSecretPath);
        return;
    }
    g_secret = text;
}

const std::string &board_secret() { return g_secret; }
