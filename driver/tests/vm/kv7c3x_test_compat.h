/* SPDX-License-Identifier: GPL-2.0 */
/* The test modules' interfaces that differ between 5.10, 6.1 and 6.12. */
#ifndef KV7C3X_TEST_COMPAT_H
#define KV7C3X_TEST_COMPAT_H

#include <linux/version.h>

/* Platform remove returns nothing since 6.11. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 11, 0)
#define KV7C3X_TEST_DEFINE_PLATFORM_REMOVE(fn)
/* The driver's own fn_void becomes the callback directly, so the DEFINE macro above expands to
   nothing: bridge_remove gives .remove = bridge_remove_void. */
#define KV7C3X_TEST_PLATFORM_REMOVE(fn)	.remove = fn##_void
#else
/* Expands to a whole function, so fn_void must be declared before it is used and the use takes no
   semicolon. The wrapper returns 0, as fn_void has no result to pass on. */
#define KV7C3X_TEST_DEFINE_PLATFORM_REMOVE(fn)				\
static int fn(struct platform_device *pdev)				\
{									\
	fn##_void(pdev);						\
	return 0;							\
}
#define KV7C3X_TEST_PLATFORM_REMOVE(fn)	.remove = fn
#endif

/*
 * The async notifier: renamed in 5.16; in 6.5 the V4L2 device moved to
 * init and matches became connections.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 5, 0)
#define bridge_asd			v4l2_async_connection
#define bridge_nf_init(nf, v4l2)	v4l2_async_nf_init(nf, v4l2)
#define bridge_nf_add_remote(nf, ep) \
	v4l2_async_nf_add_fwnode_remote(nf, ep, struct v4l2_async_connection)
/* Drops v4l2, because init has already tied the notifier to its device; callers still pass it so
   that one call fits each branch. */
#define bridge_nf_register(v4l2, nf)	v4l2_async_nf_register(nf)
#define bridge_nf_unregister(nf)	v4l2_async_nf_unregister(nf)
#define bridge_nf_cleanup(nf)		v4l2_async_nf_cleanup(nf)
#elif LINUX_VERSION_CODE >= KERNEL_VERSION(5, 16, 0)
/* Replaces a struct tag: callbacks written with struct bridge_asd * must match the notifier
   operations' prototypes. */
#define bridge_asd			v4l2_async_subdev
#define bridge_nf_init(nf, v4l2)	v4l2_async_nf_init(nf)
#define bridge_nf_add_remote(nf, ep) \
	v4l2_async_nf_add_fwnode_remote(nf, ep, struct v4l2_async_subdev)
#define bridge_nf_register(v4l2, nf)	v4l2_async_nf_register(v4l2, nf)
#define bridge_nf_unregister(nf)	v4l2_async_nf_unregister(nf)
#define bridge_nf_cleanup(nf)		v4l2_async_nf_cleanup(nf)
#else
#define bridge_asd			v4l2_async_subdev
#define bridge_nf_init(nf, v4l2)	v4l2_async_notifier_init(nf)
/* This call takes the size to allocate where the later ones take the type. */
#define bridge_nf_add_remote(nf, ep) \
	v4l2_async_notifier_add_fwnode_remote_subdev(nf, ep, \
						     sizeof(struct v4l2_async_subdev))
#define bridge_nf_register(v4l2, nf)	v4l2_async_notifier_register(v4l2, nf)
#define bridge_nf_unregister(nf)	v4l2_async_notifier_unregister(nf)
#define bridge_nf_cleanup(nf)		v4l2_async_notifier_cleanup(nf)
#endif

/* The pipeline of a video node: through the node itself since 6.1. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 1, 0)
#define bridge_pipeline_start(vdev, pipe)	video_device_pipeline_start(vdev, pipe)
#define bridge_pipeline_stop(vdev)		video_device_pipeline_stop(vdev)
#else
/* The parentheses matter: &b->vdev becomes &(&b->vdev)->entity, while without them the two
   ampersands would join into &&. */
#define bridge_pipeline_start(vdev, pipe)	media_pipeline_start(&(vdev)->entity, pipe)
#define bridge_pipeline_stop(vdev)		media_pipeline_stop(&(vdev)->entity)
#endif

#endif
