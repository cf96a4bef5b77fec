// SPDX-License-Identifier: MIT
#ifndef STANDIN_LINUX_PM_RUNTIME_H
#define STANDIN_LINUX_PM_RUNTIME_H

#include <standin/base.h>
#include <stdbool.h>

// Declares the runtime power calls, which work by a usage count: each get must be matched by a
// put, and the test fixture expects the count at zero after unload.
struct device;

STANDIN_BEGIN_DECLS
int pm_runtime_get_sync(struct device *dev);
int pm_runtime_put(struct device *dev);
int pm_runtime_put_sync(struct device *dev);
void pm_runtime_put_noidle(struct device *dev);
int pm_runtime_set_active(struct device *dev);
void pm_runtime_set_suspended(struct device *dev);
void pm_runtime_enable(struct device *dev);
void pm_runtime_disable(struct device *dev);
int pm_runtime_idle(struct device *dev);
bool pm_runtime_status_suspended(struct device *dev);
STANDIN_END_DECLS

#endif
