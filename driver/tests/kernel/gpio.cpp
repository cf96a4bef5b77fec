// SPDX-License-Identifier: MIT
// The sensor's power-down line "pwdn".
#include "sim.h"

#include <linux/gpio/consumer.h>

#include <cerrno>

// Simulates the one power-down line: the static descriptor is handed out when device, board and
// name match, and later writes must bring that same pointer back. Level and request flag are kept
// in the shared world under its mutex, and each call logs an event.
struct gpio_desc {
    int unused;
};

static struct gpio_desc pwdn;

using sim::world;

extern "C" struct gpio_desc* devm_gpiod_get(struct device* dev, const char* con_id,
                                            enum gpiod_flags flags)
{
    sim::World& w = world();
    std::lock_guard<std::mutex> lock(w.mu);
    bool found = dev == &w.client.dev && w.board.has_pwdn && std::string(con_id) == "pwdn";
    std::string how = flags == GPIOD_OUT_HIGH  ? "out-high"
                      : flags == GPIOD_OUT_LOW ? "out-low"
                                               : "other";
    int err = w.board.pwdn_lookup_error;
    sim::record(std::string("gpio get ") + con_id + " " + how +
                (found ? "" : " -> " + std::to_string(err)));
    if (!found)
        return static_cast<struct gpio_desc*>(ERR_PTR(err));
    w.gpio_requested = true;
    // GPIOD_OUT_HIGH (7) sets the level to 1 and GPIOD_OUT_LOW (3) to 0; GPIOD_IN (1) lacks the
    // output bit, so the level stays as it was.
    if (flags & GPIOD_FLAGS_BIT_DIR_OUT)
        w.gpio_value = (flags & GPIOD_FLAGS_BIT_DIR_VAL) ? 1 : 0;
    return &pwdn;
}

extern "C" void gpiod_set_value_cansleep(struct gpio_desc* desc, int value)
{
    sim::World& w = world();
    std::lock_guard<std::mutex> lock(w.mu);
    sim::record("gpio pwdn=" + std::to_string(value));
    if (desc != &pwdn || !w.gpio_requested) {
        w.warnings++;  // a line that was never requested
        return;
    }
    w.gpio_value = value ? 1 : 0;
}
