// SPDX-License-Identifier: MIT
// The simulated world: its records, the kernel log, sleeps, locks and
// device-managed memory.
#include "sim.h"

#include <linux/delay.h>
#include <linux/mutex.h>
#include <linux/string.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

namespace sim {

// One instance for the whole process, built on first use; reset() brings it back to a starting
// state between scenarios.
World& world()
{
    static World w;
    return w;
}

// Takes no lock: the caller must hold world().mu. Locking here would deadlock the callers, since
// std::mutex is not recursive.
void record(const std::string& event)
{
    world().trace.push_back(event);
}

// Keeps only the low byte, so 0x1fc gives "fc".
std::string hex2(unsigned v)
{
    char buf[8];
    snprintf(buf, sizeof(buf), "%02x", v & 0xffu);
    return buf;
}

// Frees what devm_kzalloc handed out, so pointers into the driver's own state are dangling
// afterwards.
static void release_devres(World& w)
{
    for (void* p : w.devres)
        free(p);
    w.devres.clear();
    w.gpio_requested = false;
}

void reset(const Board& board)
{
    World& w = world();
    release_devres(w);
    std::lock_guard<std::mutex> lock(w.mu);
    // The board is copied and of_node below points at the copy, so the caller's board need not
    // outlive this call.
    w.board = board;
    w.trace.clear();
    w.log.clear();
    w.regs.fill(0);
    // The chip ID goes in after the fill, which would otherwise wipe it.
    w.regs[0xfc] = board.chip_id_h;
    w.regs[0xfd] = board.chip_id_l;
    w.writes.clear();
    w.transfers.clear();
    w.i2c_fault = nullptr;
    w.warnings = 0;
    w.lock_errors = 0;

    w.adapter = {};
    w.adapter.nr = board.adapter_nr;
    w.client = {};
    w.client.addr = board.addr;
    w.client.flags = board.client_flags;
    w.client.adapter = &w.adapter;
    // A device-tree client is named after its compatible without the vendor.
    std::string compat = board.compatible;
    // "byd,kv7c3x" gives "kv7c3x". Without a comma, find returns npos, npos + 1 wraps to 0 and the
    // whole string is kept.
    std::string short_name = compat.substr(compat.find(',') + 1);
    snprintf(w.client.name, sizeof(w.client.name), "%s", short_name.c_str());
    char dev_name_buf[32];
    // Adapter 4 and address 0x30 give "4-0030".
    snprintf(dev_name_buf, sizeof(dev_name_buf), "%d-%04x", board.adapter_nr, board.addr);
    w.client_name = dev_name_buf;
    // init_name points into client_name, so the string must be set first and left unchanged while
    // the device is in use.
    w.client.dev.init_name = w.client_name.c_str();
    // The node itself is the world: the stand-in has one device.
    w.client.dev.of_node = reinterpret_cast<struct device_node*>(&w.board);

    w.driver = nullptr;
    w.bound = false;
    w.probe_result = 0;
    w.registered = nullptr;
    w.clk_rate = 0;
    w.clk_prepared = 0;
    w.clk_enabled = 0;
    // Neither low nor high, which keeps a line that was never driven distinct from one driven to
    // 0.
    w.gpio_value = -1;
    w.pm_usage = 0;
    // Runtime PM starts disabled, so a bound device shows depth 0 and a fully undone probe shows 1
    // again.
    w.pm_disable_depth = 1;
    w.pm_suspended = true;
    w.live_handlers = 0;
    w.live_subscriptions = 0;
    w.live_entities = 0;
    w.endpoint_refs = 0;
    w.live_endpoint_parses = 0;
}

void release_device_resources()
{
    World& w = world();
    {
        // The inner scope gives record() the lock it needs and puts the event in the trace before
        // the memory goes.
        std::lock_guard<std::mutex> lock(w.mu);
        record("devres release");
    }
    release_devres(w);
}

std::vector<std::string> trace()
{
    // Returned by copy under the lock, so later events do not alter a trace a test already holds.
    std::lock_guard<std::mutex> lock(world().mu);
    return world().trace;
}

std::vector<LogLine> log()
{
    std::lock_guard<std::mutex> lock(world().mu);
    return world().log;
}

std::vector<std::pair<uint8_t, uint8_t>> writes()
{
    std::lock_guard<std::mutex> lock(world().mu);
    return world().writes;
}

// Empties the records only. Registers, counters, the board and an installed I2C fault stay, so a
// test can examine just the next phase of a running scenario.
void clear_records()
{
    std::lock_guard<std::mutex> lock(world().mu);
    world().trace.clear();
    world().log.clear();
    world().writes.clear();
    world().transfers.clear();
}

void set_i2c_fault(I2cFault fault)
{
    std::lock_guard<std::mutex> lock(world().mu);
    world().i2c_fault = std::move(fault);
}

}  // namespace sim

using sim::world;

static const char* level_name(int level)
{
    switch (level) {
    case LOGLEVEL_ERR:
        return "err";
    case LOGLEVEL_WARNING:
        return "warn";
    case LOGLEVEL_INFO:
        return "info";
    default:
        return "?";
    }
}

extern "C" int standin_dev_printk(int level, const struct device* dev, const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 1023 characters is cut, while n is still the length of the full message.
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    std::string text(buf);
    // Drops one trailing newline, so tests compare messages without it.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();

    std::lock_guard<std::mutex> lock(world().mu);
    world().log.push_back({level, dev ? dev_name(dev) : "", text});
    sim::record(std::string("log ") + level_name(level) + ": " + text);
    return n;
}

extern "C" int standin_warn_on(int cond, const char* file, int line)
{
    if (cond) {
        std::lock_guard<std::mutex> lock(world().mu);
        world().warnings++;
        sim::record("WARN " + std::string(file) + ":" + std::to_string(line));
    }
    // Hands the condition back unchanged, so the call can itself serve as a condition.
    return cond;
}

extern "C" const char* dev_name(const struct device* dev)
{
    return dev->init_name;
}

extern "C" void* devm_kzalloc(struct device* dev, size_t size, gfp_t gfp)
{
    (void)gfp;
    sim::World& w = world();
    std::lock_guard<std::mutex> lock(w.mu);
    // Only the simulated client has managed memory; another device gets NULL, just as when the
    // board makes allocation fail.
    if (dev != &w.client.dev || w.board.alloc_fails) {
        sim::record("devm_kzalloc -> NULL");
        return nullptr;
    }
    void* p = calloc(1, size);
    if (p)
        w.devres.push_back(p);
    return p;
}

extern "C" ssize_t strscpy(char* dest, const char* src, size_t count)
{
    if (count == 0)
        return -E2BIG;
    size_t len = strlen(src);
    // With count 4, "abcd" becomes "abc" plus the terminator and -E2BIG is returned. A string of
    // exactly count characters is already too long.
    if (len >= count) {
        memcpy(dest, src, count - 1);
        dest[count - 1] = '\0';
        return -E2BIG;
    }
    memcpy(dest, src, len + 1);
    return static_cast<ssize_t>(len);
}

// Records the range without waiting, so the driver's half-second delay costs a test no time.
extern "C" void usleep_range(unsigned long min, unsigned long max)
{
    std::lock_guard<std::mutex> lock(world().mu);
    sim::record("usleep " + std::to_string(min) + ".." + std::to_string(max));
}

// Takes world().mu to count an error, so mutex_lock and mutex_unlock must not be called with it
// held.
static void note_lock_error(int r)
{
    if (r == 0)
        return;
    std::lock_guard<std::mutex> lock(world().mu);
    world().lock_errors++;
}

extern "C" void __mutex_init(struct mutex* lock, const char* name, void* key)
{
    (void)key;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Error checking turns a second lock by the same thread, or an unlock by a thread that is not
    // the owner, into an error code that can be counted instead of a hang.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&lock->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    lock->name = name;
    lock->initialised = 1;
}

extern "C" void mutex_lock(struct mutex* lock)
{
    // A mutex whose flag is 0, as in zeroed memory or after mutex_destroy, is never passed to
    // pthread and counts as a lock error.
    note_lock_error(lock->initialised ? pthread_mutex_lock(&lock->lock) : EINVAL);
}

extern "C" void mutex_unlock(struct mutex* lock)
{
    note_lock_error(lock->initialised ? pthread_mutex_unlock(&lock->lock) : EINVAL);
}

extern "C" void mutex_destroy(struct mutex* lock)
{
    pthread_mutex_destroy(&lock->lock);
    lock->initialised = 0;
}

// A module without MODULE_AUTHOR links too, with an empty author.
extern "C" __attribute__((weak)) const char standin_module_author[] = "";
