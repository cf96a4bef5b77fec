// SPDX-License-Identifier: MIT
// The serial result frame decoder: example frames, resynchronisation after
// garbage and lost bytes, bad check bytes, chunking, large class counts, and
// the command-line tool on a file and on a real pseudo-terminal.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <termios.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "uart_frame_decoder.h"
#include "uart_frame_json.h"

namespace {

// Polls until pred holds or the deadline passes (multiplied by
// VISIOND_TEST_SLOWDOWN on slow runs).
bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
    const char *slow = std::getenv("VISIOND_TEST_SLOWDOWN");
    int factor = slow ? std::max(1, std::atoi(slow)) : 1;
    auto deadline = std::chrono::steady_clock::now() + timeout * factor;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

using Bytes = std::vector<uint8_t>;

struct Record {
    int score, class_id, left, top, right, bottom;
};

// The sender's side, written out here so the tests do not trust the decoder.
Bytes frame(uint8_t count, const Bytes &payload) {
    Bytes body = {count};
    body.insert(body.end(), payload.begin(), payload.end());
    Bytes f;
    f.reserve(body.size() + 3);
    f.push_back(0xEB);
    f.push_back(0x90);
    for (uint8_t b : body) f.push_back(b);
    f.push_back(uart_frame_crc8(body.data(), body.size()));
    return f;
}

Bytes detection_frame(const std::vector<Record> &records) {
    Bytes p;
    for (const Record &r : records) {
        p.push_back(static_cast<uint8_t>(r.score));
        p.push_back(static_cast<uint8_t>(r.class_id));
        for (int v : {r.left, r.top, r.right, r.bottom}) {
            p.push_back(static_cast<uint8_t>(v & 0xFF));
            p.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
        }
    }
    return frame(static_cast<uint8_t>(records.size()), p);
}

Bytes score_frame(const Bytes &scores) { return frame(static_cast<uint8_t>(scores.size() & 0xFF), scores); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Runs a decoder over chunks of the input and records every event as its
// JSON line; finish() at the end.
class Decoder {
  public:
    explicit Decoder(size_t classes = 0) : buf_(UART_DECODER_BUFFER_SIZE(classes)), classes_(classes) {
        EXPECT_EQ(uart_decoder_init(&d_, classes, buf_.data(), buf_.size()), 0);
    }
    void feed(const uint8_t *p, size_t n) {
        for (;;) {
            uart_event_t ev = uart_decoder_next(&d_, &p, &n);
            if (ev == UART_EVENT_NONE) break;
            record(ev);
        }
        EXPECT_EQ(n, 0u);
    }
    void feed(const Bytes &b) { feed(b.data(), b.size()); }
    void finish() {
        for (uart_event_t ev; (ev = uart_decoder_finish(&d_)) != UART_EVENT_NONE;) record(ev);
    }
    const std::vector<std::string> &lines() const { return lines_; }
    std::vector<std::string> good() const {
        std::vector<std::string> g;
        for (const auto &l : lines_)
            if (l.find("\"type\":\"bad\"") == std::string::npos) g.push_back(l);
        return g;
    }
    uart_decoder_t *raw() { return &d_; }

  private:
    void record(uart_event_t ev) {
        std::vector<char> text(UART_FRAME_JSON_SIZE(classes_));
        ASSERT_GE(uart_frame_json(&d_, ev, text.data(), text.size()), 0);
        lines_.push_back(text.data());
    }
    Bytes buf_;
    size_t classes_;
    uart_decoder_t d_;
    std::vector<std::string> lines_;
};

std::vector<std::string> decode_all(const Bytes &in, size_t classes = 0) {
    Decoder d(classes);
    d.feed(in);
    d.finish();
    return d.lines();
}

const std::string kEmpty = R"({"type":"detections","count":0,"detections":[]})";
const std::string kOne =
    R"({"type":"detections","count":1,"detections":[{"class":1,"score":200,"left":10,"top":20,"right":110,"bottom":220}]})";
const Bytes kEmptyFrame = {0xEB, 0x90, 0x00, 0x00};
const Bytes kOneFrame = {0xEB, 0x90, 0x01, 0xC8, 0x01, 0x0A, 0x00, 0x14, 0x00, 0x6E, 0x00, 0xDC, 0x00, 0x41};
const Bytes kScoreFrame = {0xEB, 0x90, 0x03, 0x0C, 0xF0, 0x03, 0x07};

TEST(UartCrc, KnownValues) {
    const uint8_t zero = 0;
    EXPECT_EQ(uart_frame_crc8(&zero, 1), 0x00);
    EXPECT_EQ(uart_frame_crc8(reinterpret_cast<const uint8_t *>("abc"), 3), 0x2B);
    // The check bytes of the example frames, over count and payload only.
    EXPECT_EQ(uart_frame_crc8(kOneFrame.data() + 2, kOneFrame.size() - 3), 0x41);
    EXPECT_EQ(uart_frame_crc8(kScoreFrame.data() + 2, kScoreFrame.size() - 3), 0x07);
}

TEST(UartDecoder, ExampleFrames) {
    EXPECT_EQ(decode_all(kEmptyFrame), std::vector<std::string>{kEmpty});
    EXPECT_EQ(decode_all(kOneFrame), std::vector<std::string>{kOne});
    EXPECT_EQ(decode_all(kScoreFrame, 3), std::vector<std::string>{R"({"type":"scores","count":3,"scores":[12,240,3]})"});
    EXPECT_EQ(detection_frame({{200, 1, 10, 20, 110, 220}}), kOneFrame);
}

TEST(UartDecoder, RecordFieldsAreUnsignedLittleEndian) {
    Decoder d;
    const uint8_t *p = nullptr;
    Bytes f = detection_frame({{255, 300, 0, 1, 639, 479}, {7, 5, 256, 512, 65535, 258}});
    p = f.data();
    size_t n = f.size();
    ASSERT_EQ(uart_decoder_next(d.raw(), &p, &n), UART_EVENT_DETECTIONS);
    ASSERT_EQ(uart_frame_detection_count(d.raw()), 2u);
    uart_detection_t r;
    ASSERT_EQ(uart_frame_detection(d.raw(), 0, &r), 0);
    EXPECT_EQ(r.score, 255);
    EXPECT_EQ(r.class_id, 0x2C);  // class 300, lowest 8 bits
    EXPECT_EQ(r.right, 639);
    EXPECT_EQ(r.bottom, 479);
    ASSERT_EQ(uart_frame_detection(d.raw(), 1, &r), 0);
    EXPECT_EQ(r.left, 256);
    EXPECT_EQ(r.top, 512);
    EXPECT_EQ(r.right, 65535);
    EXPECT_EQ(r.bottom, 258);
    EXPECT_EQ(uart_frame_detection(d.raw(), 2, &r), -1);
    size_t count = 99;
    EXPECT_EQ(uart_frame_scores(d.raw(), &count), nullptr);
    EXPECT_EQ(count, 0u);
}

TEST(UartDecoder, GarbageBeforeAndBetweenFrames) {
    // Lone sync bytes, a repeated first sync byte, a sync with an impossible
    // count, and noise: none of it hides a frame.
    Bytes in = cat({{0x00, 0xEB, 0x11, 0x90, 0xEB, 0xEB}, kOneFrame, {0x90, 0x90, 0xEB, 0x90, 0x09, 0x42},
                    kEmptyFrame, {0xEB}, kOneFrame, {0xEB, 0x90}});
    std::vector<std::string> lines = decode_all(in);
    std::vector<std::string> want = {kOne, R"({"type":"bad","reason":"count","count":9})", kEmpty, kOne,
                                     R"({"type":"bad","reason":"truncated"})"};
    EXPECT_EQ(lines, want);
}

TEST(UartDecoder, SplitAtEveryChunkBoundary) {
    Bytes in = cat({{0x55}, kOneFrame, kEmptyFrame, kOneFrame});
    std::vector<std::string> want = {kOne, kEmpty, kOne};
    for (size_t cut = 0; cut <= in.size(); cut++) {
        Decoder d;
        d.feed(in.data(), cut);
        d.feed(in.data() + cut, in.size() - cut);
        EXPECT_EQ(d.lines(), want) << "split at " << cut;
    }
    for (size_t chunk = 1; chunk <= in.size(); chunk++) {
        Decoder d;
        for (size_t at = 0; at < in.size(); at += chunk) d.feed(in.data() + at, std::min(chunk, in.size() - at));
        EXPECT_EQ(d.lines(), want) << "chunks of " << chunk;
    }
}

TEST(UartDecoder, CorruptedCheckByteIsReportedAndTheNextFrameFound) {
    Bytes bad = kOneFrame;
    bad.back() ^= 0x01;
    std::vector<std::string> lines = decode_all(cat({bad, kEmptyFrame}));
    std::vector<std::string> want = {R"({"type":"bad","reason":"check","count":1,"check":64,"expected":65})", kEmpty};
    EXPECT_EQ(lines, want);

    // A corrupted payload byte fails the check just the same.
    Bytes flipped = kOneFrame;
    flipped[6] ^= 0x80;
    EXPECT_EQ(decode_all(cat({flipped, kOneFrame})).back(), kOne);
}

TEST(UartDecoder, TruncatedFrameFollowedByGoodOnes) {
    // A frame that lost its tail swallows the frames after it until it has
    // its length; its check then fails and the swallowed bytes are scanned
    // again, so no good frame is lost.
    Bytes cut(kOneFrame.begin(), kOneFrame.begin() + 7);
    Decoder d;
    d.feed(cat({cut, kEmptyFrame, kOneFrame, kEmptyFrame}));
    EXPECT_EQ(d.good(), (std::vector<std::string>{kEmpty, kOne, kEmpty}));
    EXPECT_EQ(d.lines().front().rfind(R"({"type":"bad","reason":"check")", 0), 0u) << d.lines().front();

    // A byte lost inside a frame: the first byte of the next frame completes
    // it, and the rest of that frame is still found.
    Bytes lost = kOneFrame;
    lost.erase(lost.begin() + 5);
    Decoder d2;
    d2.feed(cat({lost, kEmptyFrame, kOneFrame}));
    EXPECT_EQ(d2.good(), (std::vector<std::string>{kEmpty, kOne}));

    // The input ends before the broken frame has its length: finishing
    // gives it up and finds the frame it swallowed.
    std::vector<std::string> lines = decode_all(cat({cut, kEmptyFrame}));
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"type":"bad","reason":"truncated"})", kEmpty}));
}

TEST(UartDecoder, ManyClasses) {
    for (size_t classes : {256u, 1000u}) {
        Bytes scores(classes);
        for (size_t i = 0; i < classes; i++) scores[i] = static_cast<uint8_t>(i * 7);
        Bytes f = score_frame(scores);
        ASSERT_EQ(f[2], static_cast<uint8_t>(classes % 256));  // 00 and E8
        ASSERT_EQ(f.size(), classes + 4);

        Decoder d(classes);
        Bytes in = cat({{0xEB, 0x90, 0x01}, f, {0x00}, f});
        const uint8_t *p = in.data();
        size_t n = in.size();
        int frames = 0;
        for (uart_event_t ev; (ev = uart_decoder_next(d.raw(), &p, &n)) != UART_EVENT_NONE;) {
            if (ev == UART_EVENT_BAD_COUNT) continue;
            ASSERT_EQ(ev, UART_EVENT_SCORES) << classes;
            size_t count = 0;
            const uint8_t *got = uart_frame_scores(d.raw(), &count);
            ASSERT_EQ(count, classes);
            EXPECT_EQ(Bytes(got, got + count), scores);
            frames++;
        }
        EXPECT_EQ(frames, 2) << classes;
    }
}

TEST(UartDecoder, ASmallBufferSkipsTheFramesThatDoNotFit) {
    // A buffer for one classifier frame less a byte: each frame is
    // reported as too large, nothing is written past the buffer, and a
    // frame cut short at the end is still reported.
    Bytes scores(1000, 7);
    Bytes f = score_frame(scores);
    Bytes buf(UART_DECODER_BUFFER_SIZE(1000) + 8, 0x5A);
    uart_decoder_t d;
    ASSERT_EQ(uart_decoder_init(&d, 1000, buf.data(), UART_DECODER_BUFFER_SIZE(1000) - 1), 0);
    Bytes in = cat({f, {0x13}, f, Bytes(f.begin(), f.begin() + 100)});
    const uint8_t *p = in.data();
    size_t n = in.size();
    std::vector<std::string> lines;
    std::vector<char> text(UART_FRAME_JSON_SIZE(0));
    for (uart_event_t ev; (ev = uart_decoder_next(&d, &p, &n)) != UART_EVENT_NONE;) {
        ASSERT_GE(uart_frame_json(&d, ev, text.data(), text.size()), 0);
        lines.push_back(text.data());
    }
    for (uart_event_t ev; (ev = uart_decoder_finish(&d)) != UART_EVENT_NONE;) {
        ASSERT_GE(uart_frame_json(&d, ev, text.data(), text.size()), 0);
        lines.push_back(text.data());
    }
    const std::string size = R"({"type":"bad","reason":"size","count":232,"size":1002})";
    EXPECT_EQ(lines, (std::vector<std::string>{size, size, R"({"type":"bad","reason":"truncated"})"}));
    for (size_t i = UART_DECODER_BUFFER_SIZE(1000) - 1; i < buf.size(); i++) ASSERT_EQ(buf[i], 0x5A) << i;

    // The buffer the decoder refuses: null, or too small for any frame.
    EXPECT_EQ(uart_decoder_init(&d, 0, buf.data(), UART_DECODER_MIN_BUFFER - 1), -1);
    EXPECT_EQ(uart_decoder_init(&d, 0, buf.data(), UART_DECODER_MIN_BUFFER), 0);
    EXPECT_EQ(uart_decoder_init(&d, 0, nullptr, 82), -1);
}

// --- the command-line tool ---

std::string run_tool(const std::string &args) {
    std::string out;
    FILE *p = popen((std::string(UART_DECODE_BIN) + " " + args).c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) out += "<exit " + std::to_string(st) + ">";
    return out;
}

std::string temp_file(const Bytes &content) {
    char path[] = "/tmp/uart-frames-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return path;
}

TEST(UartDecodeTool, DecodesAFileAndStandardInput) {
    std::string path = temp_file(cat({kOneFrame, {0x13}, kEmptyFrame}));
    EXPECT_EQ(run_tool(path), kOne + "\n" + kEmpty + "\n");
    EXPECT_EQ(run_tool("- < " + path), kOne + "\n" + kEmpty + "\n");
    unlink(path.c_str());

    path = temp_file(kScoreFrame);
    EXPECT_EQ(run_tool("--classes 3 " + path), std::string(R"({"type":"scores","count":3,"scores":[12,240,3]})") + "\n");
    unlink(path.c_str());
}

TEST(UartDecodeTool, RefusesBadArguments) {
    EXPECT_NE(run_tool("--classes 0 /dev/null 2>/dev/null").find("<exit"), std::string::npos);
    EXPECT_NE(run_tool("--bogus 2>/dev/null").find("<exit"), std::string::npos);
    EXPECT_NE(run_tool("/nonexistent/serial 2>/dev/null").find("<exit"), std::string::npos);
    EXPECT_NE(run_tool("--help").find("Usage: uart_decode"), std::string::npos);
}

TEST(UartDecodeTool, ReadsASerialLineInRawMode) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    std::string out_path = temp_file({});
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int o = open(out_path.c_str(), O_WRONLY | O_TRUNC);
        dup2(o, 1);
        execl(UART_DECODE_BIN, UART_DECODE_BIN, slave.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    auto output = [&] {
        FILE *f = fopen(out_path.c_str(), "r");
        std::string s;
        char buf[4096];
        size_t n;
        while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        if (f) fclose(f);
        return s;
    };
    // Wait until the tool has put the line into the camera's settings.
    ASSERT_TRUE(wait_until(
        [&] {
            struct termios t;
            int s = open(slave.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
            bool raw = s >= 0 && tcgetattr(s, &t) == 0 && !(t.c_lflag & ICANON) && cfgetispeed(&t) == B115200;
            if (s >= 0) close(s);
            return raw;
        },
        std::chrono::seconds(10)));
    // Bytes 0D, 11 and 13 (CR, XON, XOFF) must pass a raw line unchanged.
    Bytes f = detection_frame({{13, 17, 19, 0x0D0D, 3, 0x1111}});
    ASSERT_EQ(write(master, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    std::string want =
        R"({"type":"detections","count":1,"detections":[{"class":17,"score":13,"left":19,"top":3341,"right":3,"bottom":4369}]})";
    EXPECT_TRUE(wait_until([&] { return output().find(want) != std::string::npos; }, std::chrono::seconds(10)))
        << output();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(master);
    unlink(out_path.c_str());
}

}  // namespace
