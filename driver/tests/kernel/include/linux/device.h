// SPDX-License-Identifier: MIT
#ifndef STANDIN_LINUX_DEVICE_H
#define STANDIN_LINUX_DEVICE_H

#include <standin/base.h>
#include <linux/types.h>
#include <linux/err.h>
#include <linux/pm.h>
#include <linux/mod_devicetable.h>
#include <linux/string.h>

// Gives drivers a device record, its private data pointer and the dev_* log macros, which pass a
// level to one print function. The record is embedded in struct i2c_client; binding sets its
// driver, and a failed probe or an unbind clears both driver and driver_data.
#define GFP_KERNEL	0x0cc0u

struct module;
struct device_node;

struct device_driver {
	const char *name;
	struct module *owner;
	const struct of_device_id *of_match_table;
	const struct dev_pm_ops *pm;
};

struct device {
	const char *init_name;
	struct device_node *of_node;
	const struct device_driver *driver;
	void *driver_data;
};

#define LOGLEVEL_ERR	3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_INFO	6

STANDIN_BEGIN_DECLS
void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp);
const char *dev_name(const struct device *dev);
int standin_dev_printk(int level, const struct device *dev, const char *fmt, ...)
	__printf(3, 4);
STANDIN_END_DECLS

static inline void *dev_get_drvdata(const struct device *dev)
{
	return dev->driver_data;
}

// The pointer is untyped, and sim::subdev() casts it straight to v4l2_subdev, so what a driver
// stores for its client must be the address of its v4l2_subdev.
static inline void dev_set_drvdata(struct device *dev, void *data)
{
	dev->driver_data = data;
}

#define dev_err(dev, fmt, ...) \
	standin_dev_printk(LOGLEVEL_ERR, dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) \
	standin_dev_printk(LOGLEVEL_WARNING, dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) \
	standin_dev_printk(LOGLEVEL_INFO, dev, fmt, ##__VA_ARGS__)
/* As without DEBUG: checked, never printed. */
#define dev_dbg(dev, fmt, ...) \
	({ if (0) standin_dev_printk(LOGLEVEL_INFO, dev, fmt, ##__VA_ARGS__); 0; })

#endif
