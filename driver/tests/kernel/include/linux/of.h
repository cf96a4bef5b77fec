// SPDX-License-Identifier: MIT
#ifndef STANDIN_LINUX_OF_H
#define STANDIN_LINUX_OF_H

#include <standin/base.h>
#include <linux/types.h>

// Declares device tree property reads by node and name; the value comes back through the last
// pointer, the status as the return value.
struct device_node;

STANDIN_BEGIN_DECLS
int of_property_read_u32(const struct device_node *np, const char *propname,
			 u32 *out_value);
int of_property_read_string(const struct device_node *np, const char *propname,
			    const char **out_string);
STANDIN_END_DECLS

#endif
