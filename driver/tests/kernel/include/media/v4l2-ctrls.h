// SPDX-License-Identifier: MIT
/* The part of the control framework the driver uses. Controls live in a
 * list owned by their handler; setting one goes through the handler's lock
 * and reaches s_ctrl only when the value changes, as in the kernel; a
 * change that s_ctrl accepts is sent to the control's event subscribers. */
#ifndef STANDIN_MEDIA_V4L2_CTRLS_H
#define STANDIN_MEDIA_V4L2_CTRLS_H

#include <standin/base.h>
#include <linux/types.h>
#include <linux/mutex.h>
#include <linux/videodev2.h>

struct v4l2_ctrl;
struct v4l2_ctrl_handler;
struct v4l2_fh;
struct v4l2_subdev;

struct v4l2_ctrl_ops {
	int (*g_volatile_ctrl)(struct v4l2_ctrl *ctrl);
	int (*try_ctrl)(struct v4l2_ctrl *ctrl);
	int (*s_ctrl)(struct v4l2_ctrl *ctrl);
};

struct v4l2_ctrl {
	struct v4l2_ctrl_handler *handler;
	const struct v4l2_ctrl_ops *ops;
	u32 id;
	enum v4l2_ctrl_type type;
	s64 minimum, maximum, default_value;
	u64 step;
	u64 menu_skip_mask;
	u32 flags;
	const char * const *qmenu;
	const s64 *qmenu_int;
	s32 val;
	s64 val64;
	void *standin_subs;	/* the event subscriptions to this control */
};

struct v4l2_ctrl_handler {
	struct mutex _lock;
	struct mutex *lock;
	int error;
	unsigned int nr_of_controls_hint;
	void *standin_ctrls;	/* the stand-in's list of controls */
};

STANDIN_BEGIN_DECLS
int v4l2_ctrl_handler_init_class(struct v4l2_ctrl_handler *hdl,
				 unsigned int nr_of_controls_hint,
				 void *key, const char *name);
void v4l2_ctrl_handler_free(struct v4l2_ctrl_handler *hdl);
struct v4l2_ctrl *v4l2_ctrl_new_std(struct v4l2_ctrl_handler *hdl,
				    const struct v4l2_ctrl_ops *ops,
				    u32 id, s64 min, s64 max, u64 step, s64 def);
struct v4l2_ctrl *v4l2_ctrl_new_std_menu_items(struct v4l2_ctrl_handler *hdl,
					       const struct v4l2_ctrl_ops *ops,
					       u32 id, u8 max, u64 mask, u8 def,
					       const char * const *qmenu);
struct v4l2_ctrl *v4l2_ctrl_new_int_menu(struct v4l2_ctrl_handler *hdl,
					 const struct v4l2_ctrl_ops *ops,
					 u32 id, u8 max, u8 def,
					 const s64 *qmenu_int);
struct v4l2_ctrl *v4l2_ctrl_find(struct v4l2_ctrl_handler *hdl, u32 id);
int v4l2_ctrl_s_ctrl(struct v4l2_ctrl *ctrl, s32 val);
int __v4l2_ctrl_handler_setup(struct v4l2_ctrl_handler *hdl);
/* Control events only (-EINVAL otherwise), for a control of the handle's
 * handler (-EINVAL otherwise); V4L2_EVENT_SUB_FL_SEND_INITIAL queues the
 * current state at once. */
int v4l2_ctrl_subdev_subscribe_event(struct v4l2_subdev *sd, struct v4l2_fh *fh,
				     struct v4l2_event_subscription *sub);
STANDIN_END_DECLS

#define v4l2_ctrl_handler_init(hdl, nr_of_controls_hint) \
	v4l2_ctrl_handler_init_class(hdl, nr_of_controls_hint, NULL, NULL)

#endif
