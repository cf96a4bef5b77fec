// SPDX-License-Identifier: MIT
/* The 5.10 media bus configuration: a bus type and one word of flags. */
#ifndef STANDIN_MEDIA_V4L2_MEDIABUS_H
#define STANDIN_MEDIA_V4L2_MEDIABUS_H

#include <standin/base.h>
#include <linux/v4l2-mediabus.h>

// These are single-bit masks to be OR-ed into v4l2_mbus_config.flags: one lane on channel 0 with a
// continuous clock gives BIT(0) | BIT(4) | BIT(8) = 0x111.
#define V4L2_MBUS_CSI2_1_LANE			BIT(0)
#define V4L2_MBUS_CSI2_2_LANE			BIT(1)
#define V4L2_MBUS_CSI2_3_LANE			BIT(2)
#define V4L2_MBUS_CSI2_4_LANE			BIT(3)
#define V4L2_MBUS_CSI2_CHANNEL_0		BIT(4)
#define V4L2_MBUS_CSI2_CHANNEL_1		BIT(5)
#define V4L2_MBUS_CSI2_CHANNEL_2		BIT(6)
#define V4L2_MBUS_CSI2_CHANNEL_3		BIT(7)
#define V4L2_MBUS_CSI2_CONTINUOUS_CLOCK		BIT(8)
#define V4L2_MBUS_CSI2_NONCONTINUOUS_CLOCK	BIT(9)

// V4L2_MBUS_UNKNOWN is 0, so a zeroed endpoint fails the D-PHY check in
// v4l2_fwnode_endpoint_alloc_parse until its caller sets the type.
enum v4l2_mbus_type {
	V4L2_MBUS_UNKNOWN,
	V4L2_MBUS_PARALLEL,
	V4L2_MBUS_BT656,
	V4L2_MBUS_CSI1,
	V4L2_MBUS_CCP2,
	V4L2_MBUS_CSI2_DPHY,
	V4L2_MBUS_CSI2_CPHY,
	V4L2_MBUS_INVALID,
};

struct v4l2_mbus_config {
	enum v4l2_mbus_type type;
	unsigned int flags;
};

#endif
