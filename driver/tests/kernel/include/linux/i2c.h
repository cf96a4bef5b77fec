// SPDX-License-Identifier: MIT
/* The kernel's I2C client side on top of the ABI message record. */
#ifndef STANDIN_LINUX_I2C_H
#define STANDIN_LINUX_I2C_H

#include_next <linux/i2c.h>
#include <standin/base.h>
#include <linux/device.h>
#include <linux/mod_devicetable.h>

// Models the bus as a driver sees it: adapter, client and driver records with the registration and
// transfer calls. module_i2c_driver turns a driver into load and unload functions; loading
// registers it, which tries to bind the board's client, and the probe can keep its state in the
// client's device through i2c_set_clientdata.
struct i2c_adapter {
	int nr;
};

struct i2c_client {
	unsigned short flags;
	unsigned short addr;
	char name[I2C_NAME_SIZE];
	struct i2c_adapter *adapter;
	struct device dev;
};

// bind() calls probe_new when it is set and otherwise probe, whose id is NULL if only the device
// tree table matched. unbind() calls remove directly, so it must be set, and ignores its result.
struct i2c_driver {
	int (*probe)(struct i2c_client *client, const struct i2c_device_id *id);
	int (*remove)(struct i2c_client *client);
	int (*probe_new)(struct i2c_client *client);
	struct device_driver driver;
	const struct i2c_device_id *id_table;
};

STANDIN_BEGIN_DECLS
int i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
int i2c_register_driver(struct module *owner, struct i2c_driver *driver);
void i2c_del_driver(struct i2c_driver *driver);
STANDIN_END_DECLS

#define i2c_add_driver(driver) i2c_register_driver(THIS_MODULE, driver)

/* As module_driver(): init adds the driver, exit deletes it. */
#define module_i2c_driver(drv) \
	static int __init drv##_init(void) { return i2c_add_driver(&(drv)); } \
	module_init(drv##_init); \
	static void __exit drv##_exit(void) { i2c_del_driver(&(drv)); } \
	module_exit(drv##_exit)

static inline void *i2c_get_clientdata(const struct i2c_client *client)
{
	return dev_get_drvdata(&client->dev);
}

static inline void i2c_set_clientdata(struct i2c_client *client, void *data)
{
	dev_set_drvdata(&client->dev, data);
}

#endif
