// SPDX-License-Identifier: MIT
/* The 5.10 sub-device: operation tables with pad configurations, the file
 * handle's try formats and events, and I2C sub-device set-up. */
#ifndef STANDIN_MEDIA_V4L2_SUBDEV_H
#define STANDIN_MEDIA_V4L2_SUBDEV_H

#include <standin/base.h>
#include <linux/types.h>
#include <linux/i2c.h>
#include <linux/videodev2.h>
#include <linux/v4l2-subdev.h>
#include <linux/media-bus-format.h>
#include <media/media-entity.h>
#include <media/v4l2-mediabus.h>
#include <media/v4l2-fh.h>

// Describes a sub-device as a structure the driver embeds and tables of callbacks through which it
// is called. v4l2_i2c_subdev_init ties the structure to its I2C client and operation tables, and
// has to run before the driver adds flags or internal operations of its own. Try formats live per
// file handle in an array of pad configurations, apart from the sub-device itself.
#define V4L2_SUBDEV_NAME_SIZE		32

// Separate bits of v4l2_subdev.flags. v4l2_i2c_subdev_init assigns the whole word, so a driver
// must OR in the others after that call or lose them.
#define V4L2_SUBDEV_FL_IS_I2C		(1U << 0)
#define V4L2_SUBDEV_FL_IS_SPI		(1U << 1)
#define V4L2_SUBDEV_FL_HAS_DEVNODE	(1U << 2)
#define V4L2_SUBDEV_FL_HAS_EVENTS	(1U << 3)

struct v4l2_subdev;
struct v4l2_ctrl_handler;

// One element describes one pad; arrays of it are indexed by pad number.
struct v4l2_subdev_pad_config {
	struct v4l2_mbus_framefmt try_fmt;
	struct v4l2_rect try_crop;
	struct v4l2_rect try_compose;
};

// The embedded vfh lets a callback that gets a v4l2_fh reach this structure with container_of.
struct v4l2_subdev_fh {
	struct v4l2_fh vfh;
	struct module *owner;
	struct v4l2_subdev_pad_config *pad;
};

struct v4l2_subdev_core_ops {
	long (*ioctl)(struct v4l2_subdev *sd, unsigned int cmd, void *arg);
	int (*subscribe_event)(struct v4l2_subdev *sd, struct v4l2_fh *fh,
			       struct v4l2_event_subscription *sub);
	int (*unsubscribe_event)(struct v4l2_subdev *sd, struct v4l2_fh *fh,
				 struct v4l2_event_subscription *sub);
};

struct v4l2_subdev_video_ops {
	int (*g_frame_interval)(struct v4l2_subdev *sd,
				struct v4l2_subdev_frame_interval *interval);
	int (*s_stream)(struct v4l2_subdev *sd, int enable);
};

// By V4L2 convention, cfg matters for requests marked as TRY; active ones concern the state the
// driver keeps itself.
struct v4l2_subdev_pad_ops {
	int (*enum_mbus_code)(struct v4l2_subdev *sd,
			      struct v4l2_subdev_pad_config *cfg,
			      struct v4l2_subdev_mbus_code_enum *code);
	int (*enum_frame_size)(struct v4l2_subdev *sd,
			       struct v4l2_subdev_pad_config *cfg,
			       struct v4l2_subdev_frame_size_enum *fse);
	int (*enum_frame_interval)(struct v4l2_subdev *sd,
				   struct v4l2_subdev_pad_config *cfg,
				   struct v4l2_subdev_frame_interval_enum *fie);
	int (*get_fmt)(struct v4l2_subdev *sd,
		       struct v4l2_subdev_pad_config *cfg,
		       struct v4l2_subdev_format *format);
	int (*set_fmt)(struct v4l2_subdev *sd,
		       struct v4l2_subdev_pad_config *cfg,
		       struct v4l2_subdev_format *format);
	int (*get_selection)(struct v4l2_subdev *sd,
			     struct v4l2_subdev_pad_config *cfg,
			     struct v4l2_subdev_selection *sel);
	int (*get_mbus_config)(struct v4l2_subdev *sd, unsigned int pad,
			       struct v4l2_mbus_config *config);
};

// The sub-device keeps a pointer to this table, not a copy, so it and the tables it names must
// outlive the sub-device.
struct v4l2_subdev_ops {
	const struct v4l2_subdev_core_ops *core;
	const struct v4l2_subdev_video_ops *video;
	const struct v4l2_subdev_pad_ops *pad;
};

struct v4l2_subdev_internal_ops {
	int (*open)(struct v4l2_subdev *sd, struct v4l2_subdev_fh *fh);
	int (*close)(struct v4l2_subdev *sd, struct v4l2_subdev_fh *fh);
};

// After set-up entity.name points at the name array in this same object, so a byte copy of the
// structure would still refer to the original's name.
struct v4l2_subdev {
	struct media_entity entity;
	struct module *owner;
	u32 flags;
	const struct v4l2_subdev_ops *ops;
	const struct v4l2_subdev_internal_ops *internal_ops;
	struct v4l2_ctrl_handler *ctrl_handler;
	char name[V4L2_SUBDEV_NAME_SIZE];
	void *dev_priv;
	void *host_priv;
	struct device *dev;
};

STANDIN_BEGIN_DECLS
void v4l2_i2c_subdev_init(struct v4l2_subdev *sd, struct i2c_client *client,
			  const struct v4l2_subdev_ops *ops);
STANDIN_END_DECLS

/* As in 5.10: a pad beyond the entity's pads warns and reads pad 0. */
static inline struct v4l2_mbus_framefmt *
v4l2_subdev_get_try_format(struct v4l2_subdev *sd,
			   struct v4l2_subdev_pad_config *cfg,
			   unsigned int pad)
{
	// WARN_ON hands the condition back, so the warning and the fallback share one test. With
	// num_pads 1, pad 1 warns and yields cfg[0]. With num_pads 0 even pad 0 warns, and cfg still
	// needs one element.
	if (WARN_ON(pad >= sd->entity.num_pads))
		pad = 0;
	return &cfg[pad].try_fmt;
}

#endif
