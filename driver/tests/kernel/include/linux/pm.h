// SPDX-License-Identifier: MIT
#ifndef STANDIN_LINUX_PM_H
#define STANDIN_LINUX_PM_H

// Defines the runtime power callbacks that a driver hangs on the pm field of its device_driver.
struct device;

struct dev_pm_ops {
	int (*runtime_suspend)(struct device *dev);
	int (*runtime_resume)(struct device *dev);
	int (*runtime_idle)(struct device *dev);
};

// The expansion ends in a comma, so none may follow it in an initialiser.
#define SET_RUNTIME_PM_OPS(suspend_fn, resume_fn, idle_fn) \
	.runtime_suspend = suspend_fn, \
	.runtime_resume = resume_fn, \
	.runtime_idle = idle_fn,

#endif
