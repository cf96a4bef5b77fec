// SPDX-License-Identifier: MIT
// The log line format: "[sec.usec][BrenvoliCam][word][line]:" + message on
// standard error, whole lines even when threads log at once.
#include <sys/time.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"

namespace {

// Whole seconds of the wall clock, read on both sides of a log call so that the logged second has
// to fall within them, both ends included.
long now_sec() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long>(tv.tv_sec);
}

TEST(CoreLog, LineCarriesClockTagWordSourceLineAndMessage) {
    long before = now_sec();
    testing::internal::CaptureStderr();
    // LOG has to stay on the very next line, since the last check compares the logged source line
    // with this number.
    int line = __LINE__ + 1;
    LOG("rk_init", "isp init failed:%x\n", -1);
    std::string err = testing::internal::GetCapturedStderr();
    long after = now_sec();

    std::smatch m;
    // The whole capture must match, so the message's own line end is the only one and nothing else
    // is printed; %x turns -1 into ffffffff.
    ASSERT_TRUE(std::regex_match(err, m, std::regex(R"(\[([0-9]+)\.([0-9]+)\]\[BrenvoliCam\]\[rk_init\]\[([0-9]+)\]:isp init failed:ffffffff\n)")))
        << err;
    long sec = std::stol(m[1]);
    EXPECT_GE(sec, before);
    EXPECT_LE(sec, after);
    // The pattern takes any run of digits, so the microsecond range is checked here.
    EXPECT_LT(std::stol(m[2]), 1000000);
    EXPECT_EQ(std::stoi(m[3]), line);
}

TEST(CoreLog, MessageWithoutLineEndIsWrittenAsGiven) {
    testing::internal::CaptureStderr();
    LOG("uart_init", "open %s failed!", "/dev/ttyS3");
    std::string err = testing::internal::GetCapturedStderr();
    // The pattern stops at "failed!", so an added line end would break the match.
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\[[0-9]+\.[0-9]+\]\[BrenvoliCam\]\[uart_init\]\[[0-9]+\]:open /dev/ttyS3 failed!)")))
        << err;
}

TEST(CoreLog, LinesFromManyThreadsNeverInterleave) {
    constexpr int kThreads = 4, kLines = 200;
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) LOG("program_thread_func", "thread %d line %d of a longer message\n", t, i);
        });
    for (auto &th : threads) th.join();
    std::string err = testing::internal::GetCapturedStderr();

    std::regex one(R"(\[[0-9]+\.[0-9]+\]\[BrenvoliCam\]\[program_thread_func\]\[[0-9]+\]:thread [0-9] line [0-9]+ of a longer message)");
    size_t start = 0;
    int count = 0;
    // Each pass cuts the text from start up to the next line end, so two mixed messages fail the
    // pattern.
    for (size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1, ++count)
        ASSERT_TRUE(std::regex_match(err.substr(start, end - start), one)) << err.substr(start, end - start);
    // No unfinished rest may follow the last line end, and the count of 4 * 200 = 800 shows that
    // no line was lost.
    EXPECT_EQ(start, err.size());
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
