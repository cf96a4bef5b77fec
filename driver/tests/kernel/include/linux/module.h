// SPDX-License-Identifier: MIT
/* Module entry points become plain functions the tests call as load and
 * unload; the module's identity strings become symbols they can read. */
#ifndef STANDIN_LINUX_MODULE_H
#define STANDIN_LINUX_MODULE_H

#include <standin/base.h>
#include <linux/init.h>
#include <linux/mod_devicetable.h>

struct module;

#define THIS_MODULE ((struct module *)0)

#define module_init(fn) \
	int standin_module_init(void) { return fn(); } \
	extern int standin_module_init_defined
#define module_exit(fn) \
	void standin_module_exit(void) { fn(); } \
	extern int standin_module_exit_defined

#define MODULE_AUTHOR(text) const char standin_module_author[] = text
#define MODULE_DESCRIPTION(text) const char standin_module_description[] = text
#define MODULE_LICENSE(text) const char standin_module_license[] = text
#define MODULE_DEVICE_TABLE(type, name) \
	const void *const standin_##type##_device_table = name

STANDIN_BEGIN_DECLS
int standin_module_init(void);
void standin_module_exit(void);
extern const char standin_module_author[];
extern const char standin_module_description[];
extern const char standin_module_license[];
extern const void *const standin_of_device_table;
extern const void *const standin_i2c_device_table;
STANDIN_END_DECLS

#endif
