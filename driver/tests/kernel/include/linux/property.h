// SPDX-License-Identifier: MIT
/* Firmware nodes of the device tree: the device's node and its graph
 * endpoints, reference counted. */
#ifndef STANDIN_LINUX_PROPERTY_H
#define STANDIN_LINUX_PROPERTY_H

#include <standin/base.h>

struct device;
struct fwnode_handle;

STANDIN_BEGIN_DECLS
struct fwnode_handle *dev_fwnode(struct device *dev);
/* The next endpoint after prev (NULL: the first), with a reference taken;
 * the reference of prev is dropped. */
struct fwnode_handle *fwnode_graph_get_next_endpoint(const struct fwnode_handle *fwnode,
						     struct fwnode_handle *prev);
void fwnode_handle_put(struct fwnode_handle *fwnode);
STANDIN_END_DECLS

#endif
