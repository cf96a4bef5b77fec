// SPDX-License-Identifier: MIT
/* Event subscription on a file handle; the sub-device helper that drivers
 * put in their core operations. */
#ifndef STANDIN_MEDIA_V4L2_EVENT_H
#define STANDIN_MEDIA_V4L2_EVENT_H

#include <standin/base.h>
#include <linux/videodev2.h>
#include <media/v4l2-fh.h>

struct v4l2_subdev;

STANDIN_BEGIN_DECLS
/* V4L2_EVENT_ALL drops every subscription; an unknown one is no error. */
int v4l2_event_unsubscribe(struct v4l2_fh *fh, const struct v4l2_event_subscription *sub);
void v4l2_event_unsubscribe_all(struct v4l2_fh *fh);
int v4l2_event_subdev_unsubscribe(struct v4l2_subdev *sd, struct v4l2_fh *fh,
				  struct v4l2_event_subscription *sub);
STANDIN_END_DECLS

#endif
