// SPDX-License-Identifier: MIT
/* Parsing of a V4L2 endpoint: the bus, its data lanes and the link
 * frequencies, as v4l2-fwnode of 5.10 gives them. */
#ifndef STANDIN_MEDIA_V4L2_FWNODE_H
#define STANDIN_MEDIA_V4L2_FWNODE_H

#include <standin/base.h>
#include <linux/types.h>
#include <media/v4l2-mediabus.h>

struct fwnode_handle;

#define V4L2_FWNODE_CSI2_MAX_DATA_LANES	4

struct v4l2_fwnode_bus_mipi_csi2 {
	unsigned int flags;
	unsigned char data_lanes[V4L2_FWNODE_CSI2_MAX_DATA_LANES];
	unsigned char clock_lane;
	unsigned char num_data_lanes;
	bool lane_polarities[1 + V4L2_FWNODE_CSI2_MAX_DATA_LANES];
};

struct v4l2_fwnode_endpoint {
	enum v4l2_mbus_type bus_type;
	union {
		struct v4l2_fwnode_bus_mipi_csi2 mipi_csi2;
	} bus;
	u64 *link_frequencies;
	unsigned int nr_of_link_frequencies;
};

STANDIN_BEGIN_DECLS
int v4l2_fwnode_endpoint_alloc_parse(struct fwnode_handle *fwnode,
				     struct v4l2_fwnode_endpoint *vep);
void v4l2_fwnode_endpoint_free(struct v4l2_fwnode_endpoint *vep);
STANDIN_END_DECLS

#endif
