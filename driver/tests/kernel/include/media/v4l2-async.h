// SPDX-License-Identifier: MIT
#ifndef STANDIN_MEDIA_V4L2_ASYNC_H
#define STANDIN_MEDIA_V4L2_ASYNC_H

#include <standin/base.h>

// Declares the registration pair for a sub-device; unregistering must name the sub-device
// registered last.
struct v4l2_subdev;

STANDIN_BEGIN_DECLS
int v4l2_async_register_subdev_sensor_common(struct v4l2_subdev *sd);
void v4l2_async_unregister_subdev(struct v4l2_subdev *sd);
STANDIN_END_DECLS

#endif
