/* SPDX-License-Identifier: GPL-2.0 */
/*
 * kv7c3x: the kernel interfaces that differ between the lines the driver is
 * built for (5.10, 6.1, 6.12). The driver is written against the newest;
 * these helpers give older kernels the same names.
 */
#ifndef KV7C3X_COMPAT_H
#define KV7C3X_COMPAT_H

#include <linux/version.h>
#include <media/v4l2-async.h>
#include <media/v4l2-mediabus.h>
#include <media/v4l2-subdev.h>

/* 5.14 replaced the pad configuration by the sub-device state. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 14, 0)
#define v4l2_subdev_state v4l2_subdev_pad_config
#endif

/* The state's format of a pad; before 6.8 through the sub-device. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 8, 0)
#define kv7c3x_state_format(sd, state, pad) \
	v4l2_subdev_state_get_format(state, pad)
#else
#define kv7c3x_state_format(sd, state, pad) \
	v4l2_subdev_get_try_format(sd, state, pad)
#endif

/* The try state of a sub-device file handle. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 14, 0)
#define kv7c3x_fh_state(fh)	((fh)->state)
#else
#define kv7c3x_fh_state(fh)	((fh)->pad)
#endif

/*
 * 6.8 moved the frame interval from the video to the pad operations; before
 * it, KV7C3X_VIDEO_FRAME_INTERVAL(fn) puts a wrapper without the state in
 * the video operations.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 8, 0)
#define KV7C3X_DEFINE_VIDEO_FRAME_INTERVAL(fn)
#define KV7C3X_PAD_FRAME_INTERVAL(fn)	.get_frame_interval = fn,
#define KV7C3X_VIDEO_FRAME_INTERVAL(fn)
#else
#define KV7C3X_DEFINE_VIDEO_FRAME_INTERVAL(fn)					\
static int fn##_video(struct v4l2_subdev *sd,					\
		      struct v4l2_subdev_frame_interval *fi)			\
{										\
	return fn(sd, NULL, fi);						\
}
#define KV7C3X_PAD_FRAME_INTERVAL(fn)
#define KV7C3X_VIDEO_FRAME_INTERVAL(fn)	.g_frame_interval = fn##_video,
#endif

/* One data lane, continuous clock; 5.18 replaced the flags by bus records. */
static inline void kv7c3x_mbus_config_csi2_1lane(struct v4l2_mbus_config *config)
{
	config->type = V4L2_MBUS_CSI2_DPHY;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 18, 0)
	config->bus.mipi_csi2.num_data_lanes = 1;
	config->bus.mipi_csi2.flags = 0;
#else
	config->flags = V4L2_MBUS_CSI2_1_LANE | V4L2_MBUS_CSI2_CHANNEL_0 |
			V4L2_MBUS_CSI2_CONTINUOUS_CLOCK;
#endif
}

/* The sensor registration was renamed in 5.13. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 13, 0)
#define v4l2_async_register_subdev_sensor(sd) \
	v4l2_async_register_subdev_sensor_common(sd)
#endif

/*
 * I2C probe takes only the client since 6.3 (probe_new before); remove
 * returns nothing since 6.1 (KV7C3X_DEFINE_I2C_REMOVE wraps it before).
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 3, 0)
#define KV7C3X_I2C_PROBE(fn)	.probe = fn
#else
#define KV7C3X_I2C_PROBE(fn)	.probe_new = fn
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 1, 0)
#define KV7C3X_DEFINE_I2C_REMOVE(fn)
#define KV7C3X_I2C_REMOVE(fn)	.remove = fn
#else
#define KV7C3X_DEFINE_I2C_REMOVE(fn)						\
static int fn##_int(struct i2c_client *client)					\
{										\
	fn(client);								\
	return 0;								\
}
#define KV7C3X_I2C_REMOVE(fn)	.remove = fn##_int
#endif

#endif
