// SPDX-License-Identifier: MIT
#include "result_uart.h"

#include <unistd.h>

#include <array>
#include <cstring>

namespace {

constexpr uint8_t kSync1 = 0xEB;
constexpr uint8_t kSync2 = 0x90;
constexpr size_t kRecordBytes = 10;

// The bitwise CRC of every single byte, so that a frame costs one table
// look-up per byte.
constexpr std::array<uint8_t, 256> make_crc_table() {
    std::array<uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        uint8_t crc = static_cast<uint8_t>(b);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint8_t>((crc ^ 0x91) >> 1) : crc >> 1;
        table[b] = crc;
    }
    return table;
}
constexpr std::array<uint8_t, 256> kCrcTable = make_crc_table();

// Frames up to this size are built on the stack: every detection frame and
// classifiers of up to 1020 classes.
constexpr size_t kStackFrame = 1024;

// Where a frame of `size` bytes is built: `small` when it fits, else `large`.
uint8_t *frame_storage(size_t size, uint8_t *small, std::vector<uint8_t> &large) {
    if (size <= kStackFrame) return small;
    large.resize(size);
    return large.data();
}

// Fills in sync, count and check bytes around the payload at frame + 3 and
// writes the frame in one call.
void send_frame(int fd, uint8_t *frame, size_t payload, size_t count) {
    // serial_port keeps its initial 0 when bring-up failed before the serial
    // step: there is no port, and descriptor 0 is the process's input.
    if (fd <= 0) return;
    const size_t size = payload + 4;
    frame[0] = kSync1;
    frame[1] = kSync2;
    frame[2] = static_cast<uint8_t>(count);
    frame[size - 1] = frame_crc8(frame + 2, payload + 1);
    if (write(fd, frame, size) < 0) {
        // not examined: the next frame goes out as usual
    }
}

void put_le16(uint8_t *p, int32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

uint8_t frame_crc8(const uint8_t *data, size_t len) {
    uint8_t crc = 0;
    for (size_t i = 0; i < len; ++i) crc = kCrcTable[crc ^ data[i]];
    return crc;
}

void uart_od_output(int fd, const std::vector<__detect_result_t> &records) {
    const size_t payload = records.size() * kRecordBytes;
    uint8_t small[kStackFrame];
    std::vector<uint8_t> large;
    uint8_t *frame = frame_storage(payload + 4, small, large);
    uint8_t *p = frame + 3;
    for (const __detect_result_t &r : records) {
        p[0] = static_cast<uint8_t>(r.score);
        p[1] = static_cast<uint8_t>(r.class_id);
        put_le16(p + 2, r.left);
        put_le16(p + 4, r.top);
        put_le16(p + 6, r.right);
        put_le16(p + 8, r.bottom);
        p += kRecordBytes;
    }
    send_frame(fd, frame, payload, records.size());
}

void uart_cf_output(int fd, const std::vector<uint8_t> &scores) {
    uint8_t small[kStackFrame];
    std::vector<uint8_t> large;
    uint8_t *frame = frame_storage(scores.size() + 4, small, large);
    if (!scores.empty()) std::memcpy(frame + 3, scores.data(), scores.size());
    send_frame(fd, frame, scores.size(), scores.size());
}
