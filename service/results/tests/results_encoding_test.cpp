// SPDX-License-Identifier: MIT
// The two result encodings byte for byte: the JSON documents and the UART
// frames (each handed to the descriptor in a single write).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "result_json.h"
#include "result_uart.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Arguments follow the struct's field order, class before score, while both encodings put the
// score first: rec(1, 70, 2, 3, 4, 5) appears in the JSON text as [70,1,2,3,4,5].
__detect_result_t rec(int32_t class_id, int32_t score, int32_t l, int32_t t, int32_t r, int32_t b) {
    return {class_id, score, l, t, r, b};
}

TEST(JsonOdDump, WritesTheDocuments) {
    const std::vector<__detect_result_t> eight(8, rec(1, 70, 2, 3, 4, 5));
    std::string eight_text;
    for (int i = 0; i < 8; ++i) eight_text += std::string(i ? "," : "") + "[70,1,2,3,4,5]";
    const struct {
        std::vector<__detect_result_t> records;
        std::string text;
    } cases[] = {
        {{}, "[]"},
        {{rec(3, 255, 0, 0, 639, 479)}, "[[255,3,0,0,639,479]]"},
        {{rec(0, 204, 316, 157, 346, 172), rec(2, 180, 10, 20, 110, 220)},
         "[[204,0,316,157,346,172],[180,2,10,20,110,220]]"},
        {eight, "[" + eight_text + "]"},
        {{rec(-1, 0, -2147483647 - 1, 10, 100, 1000)}, "[[0,-1,-2147483648,10,100,1000]]"},
    };
    // The last case holds the smallest int32_t, written as -2147483647 - 1 because 2147483648 does
    // not fit an int. It must come out with its sign and all ten digits.
    for (const auto &c : cases) EXPECT_EQ(json_od_dump(c.records), c.text);
}

TEST(JsonCfDump, WritesTheDocuments) {
    EXPECT_EQ(json_cf_dump({}), "[]");
    EXPECT_EQ(json_cf_dump({12, 240, 3}), "[12,240,3]");
    EXPECT_EQ(json_cf_dump({255, 0}), "[255,0]");

    Bytes thousand(1000);
    // The cast wraps at 256, so the scores run 0, 7, 14 up to 252 and then 3 (37 * 7 = 259), a mix
    // of one, two and three digit numbers.
    for (size_t i = 0; i < thousand.size(); ++i) thousand[i] = static_cast<uint8_t>(i * 7);
    const std::string text = json_cf_dump(thousand);
    std::string expected = "[";
    for (size_t i = 0; i < thousand.size(); ++i) expected += (i ? "," : "") + std::to_string(thousand[i]);
    EXPECT_EQ(text, expected + "]");
}

// The checksum as a bit-by-bit loop, to compare the frames' check bytes with.
uint8_t crc8_bitwise(const uint8_t *p, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // The constant is mixed in before the shift drops the low bit that was tested. The byte
        // 0x01 goes through 0x48, 0x24, 0x12, 0x09, 0x4C, 0x26 and 0x13 and ends as 0x41.
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc ^ 0x91) >> 1 : crc >> 1;
    }
    return crc;
}

TEST(FrameCrc8, KnownValues) {
    // A zero byte leaves the zero start value unchanged, which is why the frames with count 0 end
    // in a 0x00 check byte.
    const uint8_t zero = 0;
    EXPECT_EQ(frame_crc8(&zero, 1), 0x00);
    EXPECT_EQ(frame_crc8(reinterpret_cast<const uint8_t *>("abc"), 3), 0x2B);
    EXPECT_EQ(frame_crc8(nullptr, 0), 0x00);
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(255 - i);
    EXPECT_EQ(frame_crc8(all.data(), all.size()), crc8_bitwise(all.data(), all.size()));
}

// A datagram socket pair: every write arrives as one message, so a frame
// split over several writes would show as several messages.
struct WriteCapture {
    // Both stay -1 if socketpair fails: a failed EXPECT_EQ does not stop the constructor, and the
    // destructor must then not close descriptors that belong to others.
    int fds[2] = {-1, -1};
    WriteCapture() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0); }
    ~WriteCapture() {
        close(fds[0]);
        close(fds[1]);
    }
    int fd() const { return fds[0]; }
    // The messages written so far.
    std::vector<Bytes> messages() {
        std::vector<Bytes> out;
        for (;;) {
            uint8_t buf[4096];
            // Without MSG_DONTWAIT the loop would block once the queue is empty. fds[0] is still
            // open here, so an empty queue gives -1 and ends the loop, not the repeated 0 of a
            // closed peer.
            const ssize_t n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            out.emplace_back(buf, buf + n);
        }
        return out;
    }
};

Bytes frame_of(const std::function<void(int)> &send) {
    WriteCapture cap;
    send(cap.fd());
    const auto messages = cap.messages();
    EXPECT_EQ(messages.size(), 1u) << "one write per frame";
    return messages.empty() ? Bytes{} : messages[0];
}

TEST(UartOdOutput, WritesTheFrames) {
    const struct {
        const char *name;
        std::vector<__detect_result_t> records;
        Bytes frame;
    } cases[] = {
        {"no detection", {}, {0xEB, 0x90, 0x00, 0x00}},
        {"one detection",
         {rec(1, 200, 10, 20, 110, 220)},
         {0xEB, 0x90, 0x01, 0xC8, 0x01, 0x0A, 0x00, 0x14, 0x00, 0x6E, 0x00, 0xDC, 0x00, 0x41}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frame_of([&](int fd) { uart_od_output(fd, c.records); }), c.frame);
    }
}

TEST(UartOdOutput, LowBitsOfClassAndCoordinates) {
    // Class 300 is 0x12C, of which only 0x2C is sent. Coordinates go low byte first: 639 is 0x27F,
    // sent as 7F 02, and 479 is 0x1DF, sent as DF 01.
    const Bytes f = frame_of([](int fd) { uart_od_output(fd, {rec(300, 63, 639, 479, 639, 479)}); });
    ASSERT_EQ(f.size(), 14u);
    EXPECT_EQ(f[3], 63);
    EXPECT_EQ(f[4], 0x2C);
    EXPECT_EQ(Bytes(f.begin() + 5, f.begin() + 13), (Bytes{0x7F, 0x02, 0xDF, 0x01, 0x7F, 0x02, 0xDF, 0x01}));
    EXPECT_EQ(f[13], crc8_bitwise(f.data() + 2, 11));
}

TEST(UartOdOutput, EightRecordsInListOrder) {
    std::vector<__detect_result_t> records;
    for (int i = 0; i < 8; ++i) records.push_back(rec(i, 250 - i, i, 2 * i, 3 * i, 4 * i));
    const Bytes f = frame_of([&](int fd) { uart_od_output(fd, records); });
    ASSERT_EQ(f.size(), 84u);
    EXPECT_EQ(f[2], 8);
    for (int i = 0; i < 8; ++i) {
        // Records of 10 bytes follow the two sync bytes and the count, so record 7 covers bytes 73
        // to 82 and the check is byte 83.
        const uint8_t *r = &f[3 + 10 * i];
        EXPECT_EQ(Bytes(r, r + 10), (Bytes{uint8_t(250 - i), uint8_t(i), uint8_t(i), 0, uint8_t(2 * i), 0,
                                           uint8_t(3 * i), 0, uint8_t(4 * i), 0}));
    }
    // the check covers count and payload only, not the sync bytes
    EXPECT_EQ(f[83], crc8_bitwise(f.data() + 2, 81));
    EXPECT_NE(f[83], crc8_bitwise(f.data(), 83));
}

TEST(UartCfOutput, WritesTheFrames) {
    EXPECT_EQ(frame_of([](int fd) { uart_cf_output(fd, {12, 240, 3}); }),
              (Bytes{0xEB, 0x90, 0x03, 0x0C, 0xF0, 0x03, 0x07}));
    EXPECT_EQ(frame_of([](int fd) { uart_cf_output(fd, {}); }), (Bytes{0xEB, 0x90, 0x00, 0x00}));
}

// 256 and 1000 classes: the count byte wraps, every score is still sent.
TEST(UartCfOutput, AllScoresOfLargeModels) {
    // The count bytes are 0, 232 and 253 for frames of 260, 1004 and 1025 bytes, so the count
    // alone does not give the frame length here.
    for (size_t classes : {size_t(256), size_t(1000), size_t(1021)}) {
        SCOPED_TRACE(classes);
        Bytes scores(classes);
        for (size_t i = 0; i < classes; ++i) scores[i] = static_cast<uint8_t>(i * 13 + 1);
        const Bytes f = frame_of([&](int fd) { uart_cf_output(fd, scores); });
        ASSERT_EQ(f.size(), classes + 4);
        EXPECT_EQ(f[0], 0xEB);
        EXPECT_EQ(f[1], 0x90);
        EXPECT_EQ(f[2], static_cast<uint8_t>(classes % 256));
        EXPECT_EQ(Bytes(f.begin() + 3, f.end() - 1), scores);
        EXPECT_EQ(f.back(), crc8_bitwise(f.data() + 2, classes + 1));
    }
}

}  // namespace

// With no serial port (bring-up failed before the serial step, so the
// descriptor is still its initial 0) nothing is written to the process's
// standard input.
TEST(UartOutput, NoPortNoWrite) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Descriptor 0 is swapped for the write end of a pipe, so a write by either call would land
    // there. The original is kept to be put back.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(p[1], 0), 0);
    uart_od_output(0, {});
    uart_cf_output(0, {1, 2, 3});
    // Restoring descriptor 0 and closing p[1] removes both write ends. Only then does the read
    // return 0 for end of file; with one left open and nothing written it would block.
    dup2(saved, 0);
    close(saved);
    close(p[1]);
    char b;
    EXPECT_EQ(read(p[0], &b, 1), 0);
    close(p[0]);
}
