// SPDX-License-Identifier: MIT
// The output pool on its own: reuse, fit, buffers it does not know, double
// give-backs, draining, and a taker and a giver on two threads as the frame
// loop and the stage are.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "output_pool.h"

namespace {

// Each test starts from an empty pool and checks that it ends with nothing held.
class OutputPool : public testing::Test {
  protected:
    void SetUp() override {
        output_pool_drain();
        ASSERT_EQ(output_pool_counts().held, 0u);
        start_ = output_pool_counts();
    }
    void TearDown() override {
        EXPECT_EQ(output_pool_counts().held, 0u);
        output_pool_drain();
        EXPECT_EQ(output_pool_counts().idle, 0u);
    }
    uint64_t allocated() const { return output_pool_counts().allocated - start_.allocated; }
    output_pool_counts_t start_{};
};

TEST_F(OutputPool, GivenBackBuffersAreReusedBySizeAndDrained) {
    // A frame of three outputs, as a detector's, twice.
    const size_t sizes[3] = {1224000, 306000, 76500};
    int8_t *first[3];
    for (int i = 0; i < 3; ++i) {
        first[i] = output_buffer_take(sizes[i]);
        ASSERT_NE(first[i], nullptr);
        std::memset(first[i], i, sizes[i]);  // the whole size is usable
    }
    for (int8_t *b : first) output_buffer_give_back(b);
    EXPECT_EQ(output_pool_counts().idle, 3u);
    for (int i = 0; i < 3; ++i) {
        int8_t *again = output_buffer_take(sizes[i]);
        EXPECT_EQ(again, first[i]) << "output " << i << " got another block than the one of its size";
        output_buffer_give_back(again);
    }
    EXPECT_EQ(allocated(), 3u);

    // A smaller request takes the smallest idle block that fits; a larger
    // one than any idle block gets a new block.
    int8_t *small = output_buffer_take(1000);
    EXPECT_EQ(small, first[2]);
    int8_t *large = output_buffer_take(2000000);
    EXPECT_NE(large, first[0]);
    EXPECT_EQ(allocated(), 4u);
    output_buffer_give_back(small);
    output_buffer_give_back(large);

    output_pool_drain();
    EXPECT_EQ(output_pool_counts().idle, 0u);
    int8_t *after = output_buffer_take(64);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(allocated(), 5u) << "a drained pool allocates again";
    output_buffer_give_back(after);
}

TEST_F(OutputPool, ForeignBuffersAreFreedAndDoubleGiveBacksIgnored) {
    const output_pool_counts_t before = output_pool_counts();
    // A malloc'd buffer, as a test hands to a stage: freed (ASan and LSan
    // builds see a leak or a bad free otherwise), not kept.
    output_buffer_give_back(static_cast<int8_t *>(std::malloc(100)));
    output_buffer_give_back(nullptr);
    EXPECT_EQ(output_pool_counts().idle, before.idle);
    EXPECT_EQ(output_pool_counts().given_back, before.given_back + 1);

    int8_t *b = output_buffer_take(4096);
    output_buffer_give_back(b);
    output_buffer_give_back(b);
    EXPECT_EQ(output_pool_counts().double_returns, before.double_returns + 1);
    int8_t *x = output_buffer_take(4096);
    int8_t *y = output_buffer_take(4096);
    EXPECT_EQ(x, b);
    EXPECT_NE(y, b) << "a buffer given back twice reached two takers";
    output_buffer_give_back(x);
    output_buffer_give_back(y);
}

TEST_F(OutputPool, MoreBuffersThanSlotsStillComeAndGo) {
    std::vector<int8_t *> held;
    for (int i = 0; i < 40; ++i) {
        int8_t *b = output_buffer_take(256);
        ASSERT_NE(b, nullptr);
        std::memset(b, 1, 256);
        held.push_back(b);
    }
    EXPECT_EQ(std::set<int8_t *>(held.begin(), held.end()).size(), held.size());
    for (int8_t *b : held) output_buffer_give_back(b);
}

// One thread takes a frame's buffers and hands them over, another uses and
// gives them back, as the frame loop and the stage do: no buffer is ever
// handed out while another frame holds it, and none is lost.
TEST_F(OutputPool, TakerAndGiverOnTwoThreads) {
    constexpr int kFrames = 2000;
    constexpr size_t kSizes[3] = {4096, 1024, 256};
    std::mutex held_mtx;
    std::set<int8_t *> held;
    std::atomic<int> reused_while_held{0};
    std::mutex queue_mtx;
    std::vector<std::pair<int, std::vector<int8_t *>>> queue;  // frame number, buffers
    std::atomic<bool> done{false};

    std::thread giver([&] {
        for (;;) {
            std::vector<int8_t *> frame;
            int number = 0;
            {
                std::lock_guard<std::mutex> lock(queue_mtx);
                if (!queue.empty()) {
                    number = queue.front().first;
                    frame = std::move(queue.front().second);
                    queue.erase(queue.begin());
                }
            }
            if (frame.empty()) {
                if (done) {
                    std::lock_guard<std::mutex> lock(queue_mtx);
                    if (queue.empty()) return;
                    continue;
                }
                std::this_thread::yield();
                continue;
            }
            for (size_t i = 0; i < frame.size(); ++i) {
                // The stage reads what the loop wrote for this frame.
                const int8_t tag = static_cast<int8_t>(number);
                if (frame[i][0] != tag || frame[i][kSizes[i] - 1] != tag) ++reused_while_held;
                std::lock_guard<std::mutex> lock(held_mtx);
                held.erase(frame[i]);
            }
            for (int8_t *b : frame) output_buffer_give_back(b);
        }
    });
    for (int f = 0; f < kFrames; ++f) {
        std::vector<int8_t *> frame;
        for (size_t i = 0; i < 3; ++i) {
            int8_t *b = output_buffer_take(kSizes[i]);
            ASSERT_NE(b, nullptr);
            {
                std::lock_guard<std::mutex> lock(held_mtx);
                if (!held.insert(b).second) ++reused_while_held;
            }
            std::memset(b, static_cast<int8_t>(f), kSizes[i]);
            frame.push_back(b);
        }
        std::lock_guard<std::mutex> lock(queue_mtx);
        queue.emplace_back(f, std::move(frame));
    }
    done = true;
    giver.join();
    EXPECT_EQ(reused_while_held.load(), 0);
    const output_pool_counts_t c = output_pool_counts();
    EXPECT_EQ(c.taken - start_.taken, 3u * kFrames);
    EXPECT_EQ(c.given_back - start_.given_back, 3u * kFrames);
    EXPECT_EQ(c.double_returns, start_.double_returns);
}

}  // namespace
