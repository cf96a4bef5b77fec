// SPDX-License-Identifier: MIT
/* A V4L2 file handle: the control handler it reaches and its event
 * subscriptions, as a node's open sets them up. */
#ifndef STANDIN_MEDIA_V4L2_FH_H
#define STANDIN_MEDIA_V4L2_FH_H

#include <standin/base.h>

struct v4l2_ctrl_handler;

struct v4l2_fh {
	struct v4l2_ctrl_handler *ctrl_handler;
	void *standin_events;	/* the stand-in's subscriptions and queue */
};

#endif
