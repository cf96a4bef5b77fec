// SPDX-License-Identifier: MIT
// The sensor's input clock "xvclk", with prepare and enable counts.
#include "sim.h"

#include <linux/clk.h>

#include <cerrno>

// Simulates one input clock for the driver under test: a single static object stands for it, and
// its address is the handle that later calls are checked against. Each call works under the
// world's mutex, and faults set on the board decide the results of the calls that can fail.
// Prepare and enable counts live in the shared world, where the test fixture expects both back at
// zero after unload.
struct clk {
    int unused;
};

static struct clk xvclk;

using sim::world;

// An error is appended and 0 adds nothing: "clk prepare" with -5 becomes "clk prepare -> -5".
static std::string with_result(const std::string& what, int ret)
{
    return ret ? what + " -> " + std::to_string(ret) : what;
}

extern "C" struct clk* devm_clk_get(struct device* dev, const char* id)
{
    sim::World& w = world();
    std::lock_guard<std::mutex> lock(w.mu);
    bool found = dev == &w.client.dev && w.board.has_xvclk && std::string(id) == "xvclk";
    int err = w.board.xvclk_lookup_error;
    sim::record(with_result(std::string("clk get ") + id, found ? 0 : err));
    return found ? &xvclk : static_cast<struct clk*>(ERR_PTR(err));
}

extern "C" int clk_set_rate(struct clk* clk, unsigned long rate)
{
    sim::World& w = world();
    std::lock_guard<std::mutex> lock(w.mu);
    int ret = clk == &xvclk ? w.board.clk_set_rate_error : -EINVAL;
    sim::record(with_result("clk set_rate " + std::to_string(rate), ret));
    // The board can make the clock settle on another rate: asked for 24000000 with clk_actual_rate
    // at 23900000, the call still returns 0 and clk_get_rate then reports 23900000. A failed call
    // keeps the old rate.
    if (!ret)
        w.clk_rate = w.board.clk_actual_rate ? w.board.clk_actual_rate : rate;
    return ret;
}

extern "C" unsigned long clk_get_rate(struct clk* clk)
{
    std::lock_guard<std::mutex> lock(world().mu);
    return clk == &xvclk ? world().clk_rate : 0;
}

extern "C" int clk_prepare(struct clk* clk)
{
    sim::World& w = world();
    std::lock_guard<std::mutex> lock(w.mu);
    int ret = clk == &xvclk ? w.board.clk_prepare_error : -EINVAL;
    sim::record(with_result("clk prepare", ret));
    if (!ret)
        w.clk_prepared++;
    return ret;
}

extern "C" int clk_enable(struct clk* clk)
{
    sim::World& w = world();
    std::lock_guard<std::mutex> lock(w.mu);
    int ret = clk == &xvclk ? w.board.clk_enable_error : -EINVAL;
    // Compared before the count rises, so each enable needs a prepare of its own here; a breach
    // only warns, and the enable still succeeds and counts.
    if (!ret && w.clk_prepared <= w.clk_enabled)
        w.warnings++;  // enabling an unprepared clock
    sim::record(with_result("clk enable", ret));
    if (!ret)
        w.clk_enabled++;
    return ret;
}

extern "C" void clk_disable(struct clk* clk)
{
    sim::World& w = world();
    std::lock_guard<std::mutex> lock(w.mu);
    sim::record("clk disable");
    if (clk != &xvclk || w.clk_enabled == 0) {
        w.warnings++;  // unbalanced disable
        // Leave before the decrement, so the count cannot drop below zero.
        return;
    }
    w.clk_enabled--;
}

extern "C" void clk_unprepare(struct clk* clk)
{
    sim::World& w = world();
    std::lock_guard<std::mutex> lock(w.mu);
    sim::record("clk unprepare");
    if (clk != &xvclk || w.clk_prepared == 0) {
        w.warnings++;  // unbalanced unprepare
        return;
    }
    w.clk_prepared--;
}
