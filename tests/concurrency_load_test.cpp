// SPDX-License-Identifier: MIT
// Many clients at once against the running camera: uploads, preview
// fetches, result polls and program restarts while frames flow. Run under
// the sanitizer builds this is what finds races between the web workers,
// the program thread and the post-process thread.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_image.h"
#include "wait.h"
#include "web_board.h"

using namespace testing_support;

namespace {

// Reads the file whole, in binary so that no byte is changed; a path that cannot be opened gives
// an empty string, not an error.
std::string source_file(const std::string &rel) {
    std::ifstream f(std::string(VISIOND_SOURCE_DIR) + "/" + rel, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Byte i is (i * 31 + seed * 7) modulo 256, so seed 10 starts 70, 101, 132. The seeds used below
// (0 to 3 and 10 to 13) all start differently, so a file left over from an earlier round cannot
// pass for the new one.
std::string pattern(size_t size, int seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed * 7) & 0xFF);
    return s;
}

// Uploads `content` in segments: offset 0 first and alone, then the rest.
bool upload(const WebBoard &board, const std::string &name, const std::string &content, size_t segment) {
    // The 49275 bytes used below go out in 8192-byte steps as seven requests, the last at offset
    // 49152 with the 123 bytes that substr finds left. Empty content sends nothing and counts as
    // uploaded.
    for (size_t off = 0; off < content.size(); off += segment) {
        std::string path = "/upload/model?name=" + name + "&offset=" + std::to_string(off);
        HttpResponse r = board.post(path, content.substr(off, segment));
        if (r.status != 200 || r.body != "0") return false;
    }
    return true;
}

TEST(ConcurrentClients, UploadsPreviewsPollsAndRestartsWhileFramesFlow) {
    WebBoard board;
    board.root.write_file("userdata/model/yolov5.rknn", source_file("board/models/yolov5.rknn"));
    board.root.write_file("userdata/model/labels.txt", source_file("board/models/labels.txt"));
    board.start({}, {"1"});
    ASSERT_TRUE(wait_until([&] { return board.get("/program/status").body == "1"; }, std::chrono::seconds(30)));
    // A first picture must exist before the load starts, because the preview clients below pass
    // over a 404 as the mark of a restart.
    ASSERT_TRUE(wait_until([&] { return http_request(board.anonymous("/api/jpeg")).status == 200; },
                           std::chrono::seconds(30)));

    // The client threads only count; an ASSERT inside one would merely return from its lambda. The
    // totals are judged after the joins.
    std::atomic<int> upload_failures{0}, bad_pictures{0}, pictures{0}, bad_json{0}, bad_commands{0};
    std::vector<std::thread> clients;
    for (int u = 0; u < 2; ++u) {
        // u is copied because the loop changes it while the thread runs; what is captured by
        // reference outlives the joins.
        clients.emplace_back([&, u] {
            for (int round = 0; round < 4; ++round) {
                std::string name = "load" + std::to_string(u) + ".bin";
                std::string content = pattern(48 * 1024 + 123, u * 10 + round);
                // Each uploader has its own file name, so the file read back holds its own last
                // round only.
                if (!upload(board, name, content, 8 * 1024) ||
                    board.root.read_file("userdata/model/" + name) != content)
                    ++upload_failures;
            }
        });
    }
    for (int p = 0; p < 3; ++p) {
        clients.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                HttpResponse r = http_request(board.anonymous("/api/jpeg"));
                if (r.status == 404) continue;  // a restart left no picture for a moment
                RgbImage img;
                if (r.status != 200 || !decode_jpeg(r.body, &img) || img.width != 640 || img.height != 480)
                    ++bad_pictures;
                else
                    ++pictures;
            }
        });
    }
    clients.emplace_back([&] {
        for (int i = 0; i < 40; ++i) {
            HttpResponse r = http_request(board.anonymous("/api/json"));
            auto doc = nlohmann::json::parse(r.body, nullptr, false);
            // parse is told not to throw, so broken text gives a discarded value, which is no
            // array. An array, "-1" and an empty body are the accepted answers.
            if (r.status != 200 || (r.body != "-1" && !r.body.empty() && !doc.is_array())) ++bad_json;
        }
    });
    clients.emplace_back([&] {
        // Only this client stops and starts the program, and each round ends with a start, so the
        // status must be "1" once all have joined.
        for (int i = 0; i < 3; ++i) {
            if (board.get("/program/stop").body != "0") ++bad_commands;
            if (board.get("/program/start").body != "0") ++bad_commands;
        }
    });
    for (auto &t : clients) t.join();

    EXPECT_EQ(upload_failures, 0);
    EXPECT_EQ(bad_pictures, 0);
    // Guards against a run in which every fetch was a skipped 404, which would leave bad_pictures
    // at 0 too.
    EXPECT_GT(pictures, 0);
    EXPECT_EQ(bad_json, 0);
    EXPECT_EQ(bad_commands, 0);
    EXPECT_TRUE(board.visiond().running());
    EXPECT_EQ(board.get("/program/status").body, "1");
}

}  // namespace
