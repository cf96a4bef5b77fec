// SPDX-License-Identifier: MIT
// Runtime power management of the one device, following the kernel's rules:
// a usage count, a disable depth, and a status that the driver's callbacks
// move between active and suspended.
#include "sim.h"

#include <linux/pm_runtime.h>

#include <cerrno>

using sim::world;

namespace {

// The world's lock is dropped around the driver's callbacks.
struct Unlocked {
    // The mutex must be locked on entry. It is released directly, behind the caller's unique_lock,
    // which goes on counting itself as owner; the destructor restores that state on every way out
    // of the scope. Without the release, a callback that calls back into this file would deadlock.
    explicit Unlocked(std::mutex& m) : mu(m) { mu.unlock(); }
    ~Unlocked() { mu.lock(); }
    std::mutex& mu;
};

// Null while no driver is attached or the driver has no PM operations; callers then treat the
// transition as successful without a callback.
const struct dev_pm_ops* pm_ops(sim::World& w)
{
    return w.client.dev.driver ? w.client.dev.driver->pm : nullptr;
}

// Returns 0 after a resume, 1 if the device was already active, or a negative error. The lock is
// held on entry and on return.
int rpm_resume(sim::World& w, std::unique_lock<std::mutex>& lock)
{
    // Tested first, so the configured error also fails a resume of an active device.
    if (w.board.pm_resume_error)
        return w.board.pm_resume_error;
    // While runtime PM is disabled no callback runs: an active device counts as resumed, a
    // suspended one is refused.
    if (w.pm_disable_depth > 0)
        return w.pm_suspended ? -EACCES : 1;
    if (!w.pm_suspended)
        return 1;
    const struct dev_pm_ops* ops = pm_ops(w);
    int ret = 0;
    if (ops && ops->runtime_resume) {
        sim::record("pm runtime_resume");
        Unlocked unlocked(*lock.mutex());
        ret = ops->runtime_resume(&w.client.dev);
    }
    // The scope above has ended, so the lock is held again. A failed callback leaves the device
    // suspended.
    if (!ret)
        w.pm_suspended = false;
    return ret;
}

// Checks neither usage nor disable depth; rpm_idle does that before calling it.
int rpm_suspend(sim::World& w, std::unique_lock<std::mutex>& lock)
{
    const struct dev_pm_ops* ops = pm_ops(w);
    int ret = 0;
    if (ops && ops->runtime_suspend) {
        sim::record("pm runtime_suspend");
        Unlocked unlocked(*lock.mutex());
        ret = ops->runtime_suspend(&w.client.dev);
    }
    if (!ret)
        w.pm_suspended = true;
    return ret;
}

// No idle callback means: suspend when nothing holds the device.
int rpm_idle(sim::World& w, std::unique_lock<std::mutex>& lock)
{
    // The order decides the error: a device both in use and disabled reports -EAGAIN, not -EACCES.
    if (w.pm_usage > 0)
        return -EAGAIN;
    if (w.pm_disable_depth > 0)
        return -EACCES;
    if (w.pm_suspended)
        return -EAGAIN;
    const struct dev_pm_ops* ops = pm_ops(w);
    if (ops && ops->runtime_idle) {
        int ret;
        {
            // The inner braces retake the lock before the result is examined and before
            // rpm_suspend, which needs it held.
            Unlocked unlocked(*lock.mutex());
            ret = ops->runtime_idle(&w.client.dev);
        }
        // A non-zero result from the driver vetoes the suspend and is passed on.
        if (ret)
            return ret;
    }
    return rpm_suspend(w, lock);
}

// The stand-in has one device: every call is about the board's client.
sim::World& device_world(struct device* dev)
{
    (void)dev;
    return world();
}

// The count never goes below zero; a surplus put shows up as a warning instead.
void drop_usage(sim::World& w)
{
    if (w.pm_usage == 0) {
        w.warnings++;  // a put without a get
        return;
    }
    w.pm_usage--;
}

}  // namespace

namespace sim {

void pm_request_idle(struct device* dev)
{
    World& w = device_world(dev);
    std::unique_lock<std::mutex> lock(w.mu);
    // Runs the idle check at once in the calling thread and discards its result; unlike
    // pm_runtime_idle it adds no trace line of its own.
    rpm_idle(w, lock);
}

}  // namespace sim

extern "C" int pm_runtime_get_sync(struct device* dev)
{
    sim::World& w = device_world(dev);
    std::unique_lock<std::mutex> lock(w.mu);
    sim::record("pm get_sync");
    // Raised before the resume and not lowered if that fails, so a caller must drop the usage even
    // after an error, for instance with pm_runtime_put_noidle.
    w.pm_usage++;
    return rpm_resume(w, lock);
}

extern "C" int pm_runtime_put(struct device* dev)
{
    sim::World& w = device_world(dev);
    std::unique_lock<std::mutex> lock(w.mu);
    sim::record("pm put");
    drop_usage(w);
    // With usage 2 the put leaves 1 and returns 0; the next one reaches 0 and suspends before
    // returning, unless rpm_idle refuses.
    return w.pm_usage ? 0 : rpm_idle(w, lock);
}

extern "C" int pm_runtime_put_sync(struct device* dev)
{
    sim::World& w = device_world(dev);
    std::unique_lock<std::mutex> lock(w.mu);
    sim::record("pm put_sync");
    drop_usage(w);
    return w.pm_usage ? 0 : rpm_idle(w, lock);
}

extern "C" void pm_runtime_put_noidle(struct device* dev)
{
    sim::World& w = device_world(dev);
    std::lock_guard<std::mutex> lock(w.mu);
    sim::record("pm put_noidle");
    // No idle check follows, so the device keeps its status even when the count reaches zero.
    drop_usage(w);
}

extern "C" int pm_runtime_set_active(struct device* dev)
{
    sim::World& w = device_world(dev);
    std::lock_guard<std::mutex> lock(w.mu);
    sim::record("pm set_active");
    // The status may be set by hand only while runtime PM is disabled, so a probe has to call this
    // before pm_runtime_enable. No driver callback runs.
    if (w.pm_disable_depth == 0)
        return -EAGAIN;
    w.pm_suspended = false;
    return 0;
}

extern "C" void pm_runtime_set_suspended(struct device* dev)
{
    sim::World& w = device_world(dev);
    std::lock_guard<std::mutex> lock(w.mu);
    sim::record("pm set_suspended");
    // With runtime PM enabled the request is ignored, because the status then belongs to the
    // callbacks.
    if (w.pm_disable_depth == 0)
        return;
    w.pm_suspended = true;
}

extern "C" void pm_runtime_enable(struct device* dev)
{
    sim::World& w = device_world(dev);
    std::lock_guard<std::mutex> lock(w.mu);
    sim::record("pm enable");
    // The depth starts at 1, so the first enable brings it to 0 and a second without a disable
    // warns.
    if (w.pm_disable_depth == 0) {
        w.warnings++;  // unbalanced enable
        return;
    }
    w.pm_disable_depth--;
}

extern "C" void pm_runtime_disable(struct device* dev)
{
    sim::World& w = device_world(dev);
    std::lock_guard<std::mutex> lock(w.mu);
    sim::record("pm disable");
    // Disables nest: two of them need two enables before callbacks run again. The current status
    // is left alone.
    w.pm_disable_depth++;
}

extern "C" int pm_runtime_idle(struct device* dev)
{
    sim::World& w = device_world(dev);
    std::unique_lock<std::mutex> lock(w.mu);
    sim::record("pm idle");
    return rpm_idle(w, lock);
}

extern "C" bool pm_runtime_status_suspended(struct device* dev)
{
    sim::World& w = device_world(dev);
    std::lock_guard<std::mutex> lock(w.mu);
    return w.pm_suspended;
}
