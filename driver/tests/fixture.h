// SPDX-License-Identifier: MIT
// Common set-up of the driver tests: a fresh board for every test, the
// module unloaded afterwards, and checks that nothing was left unbalanced.
#pragma once

#include "kv7c3x_internals.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Events = std::vector<std::string>;

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }

    void TearDown() override
    {
        if (sim::module_loaded())
            sim::unload_module();
        sim::World& w = sim::world();
        EXPECT_EQ(0, w.live_handlers) << "control handler leaked";
        EXPECT_EQ(0, w.live_subscriptions) << "event subscription left behind";
        EXPECT_EQ(0, w.clk_enabled) << "clock left enabled";
        EXPECT_EQ(0, w.clk_prepared) << "clock left prepared";
        EXPECT_EQ(nullptr, w.registered) << "sub-device left registered";
        EXPECT_EQ(0, w.lock_errors) << "mutex misuse";
        EXPECT_EQ(0, w.live_entities) << "media entity not cleaned up";
        EXPECT_EQ(0, w.endpoint_refs) << "endpoint reference not put";
        EXPECT_EQ(0, w.live_endpoint_parses) << "parsed endpoint not freed";
        EXPECT_EQ(0, w.pm_usage) << "runtime PM reference left held";
        EXPECT_EQ(expected_warnings, w.warnings) << "kernel warnings";
    }

    // Loads the module with the board given and expects the sensor bound;
    // the records start empty afterwards.
    void probe(const sim::Board& board = sim::Board())
    {
        sim::reset(board);
        ASSERT_EQ(0, sim::load_module());
        ASSERT_TRUE(sim::world().bound) << "probe failed: " << sim::world().probe_result;
        sim::clear_records();
    }

    v4l2_subdev* sd() { return sim::subdev(); }

    int expected_warnings = 0;
};

// The events from the first one equal to `first` (excluded) to the end.
inline Events events_after(const Events& trace, const std::string& first)
{
    for (size_t i = 0; i < trace.size(); i++)
        if (trace[i] == first)
            return Events(trace.begin() + static_cast<long>(i) + 1, trace.end());
    ADD_FAILURE() << "no event \"" << first << "\"";
    return {};
}

// a followed by b.
inline Events operator+(Events a, const Events& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The first n events (all of them when there are fewer).
inline Events take(Events events, size_t n)
{
    if (events.size() > n)
        events.resize(n);
    return events;
}

inline std::string write_event(uint8_t reg, uint8_t val)
{
    return "i2c write " + sim::hex2(reg) + "=" + sim::hex2(val);
}

// The initialisation list in its documented order.
inline const std::vector<std::pair<uint8_t, uint8_t>>& init_list()
{
    static const std::vector<std::pair<uint8_t, uint8_t>> list = {
        {0x5d, 0x00}, {0x50, 0x50}, {0x51, 0x50}, {0x52, 0x50}, {0x53, 0x50}, {0xe0, 0x06},
        {0xe2, 0xac}, {0xe3, 0xcc}, {0xe5, 0x3b}, {0xe6, 0x04}, {0x70, 0x02}, {0x71, 0x01},
        {0x72, 0x03}, {0x73, 0x04}, {0x74, 0x02}, {0x75, 0x01}, {0x76, 0x05}, {0x77, 0x02},
        {0x78, 0x0a}, {0x79, 0x02}, {0x7a, 0x2b}, {0x7e, 0x10}, {0x00, 0x10}, {0x07, 0xe1},
        {0x08, 0x02}, {0x09, 0x81}, {0x0a, 0x02}, {0x0b, 0xe1}, {0x0c, 0x90}, {0x25, 0x4a},
        {0x58, 0x10}, {0x59, 0x10}, {0x5a, 0x10}, {0x5b, 0x10}, {0x5c, 0x98}, {0x5e, 0x78},
        {0x5f, 0x49}, {0x2d, 0x02}, {0x4f, 0x00}, {0x10, 0x10}, {0xe4, 0x32}, {0x15, 0x11},
        {0x6d, 0x01}, {0x6e, 0x50}, {0x6a, 0x28},
    };
    return list;
}
