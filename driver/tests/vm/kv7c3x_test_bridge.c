// SPDX-License-Identifier: GPL-2.0
/*
 * Test bridge for kv7c3x in a real kernel: stands where the board's CSI-2
 * receiver is. It registers a media device and a video capture node
 * ("kv7c3x-capture", videobuf2 on vmalloc memory, SBGGR10 640x480) at once
 * and waits, through the asynchronous notifier, for the sub-device at the
 * remote end of its one endpoint; when that is bound it links the sensor's
 * source pad to the node's sink pad and creates the sub-device nodes, so
 * that /dev/media0, /dev/video0 and /dev/v4l-subdev0 exist. An unbound
 * sensor removes its node and link; a rebound one gets them back.
 *
 * Capture works as a receiver's does: stream-on starts the media pipeline
 * (validating the link: the sensor's active format must be the node's) and
 * then the sensor (s_stream 1); every frame the simulated sensor sends
 * (kv7c3x_test_sensor.h) fills the next queued buffer. Stream-off stops the
 * sensor, then the pipeline. A sensor unbound while capturing is stopped
 * first and the queue is marked in error, so the capture ends.
 *
 * debugfs kv7c3x-test-bridge/stream: writing 1 or 0 calls the bound
 * sensor's s_stream directly, outside any capture (a receiver that never
 * stops it); the write fails with the sensor's error, or -ENODEV when none
 * is bound.
 */

#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/kstrtox.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/poll.h>
#include <linux/property.h>
#include <linux/spinlock.h>
#include <media/media-device.h>
#include <media/v4l2-async.h>
#include <media/v4l2-dev.h>
#include <media/v4l2-device.h>
#include <media/v4l2-ioctl.h>
#include <media/v4l2-subdev.h>
#include <media/videobuf2-v4l2.h>
#include <media/videobuf2-vmalloc.h>

#include "kv7c3x_test_compat.h"
#include "kv7c3x_test_sensor.h"

#define BRIDGE_NAME	"kv7c3x-test-bridge"
#define CAPTURE_NAME	"kv7c3x-capture"

struct bridge_buffer {
	struct vb2_v4l2_buffer vb;	/* first: videobuf2 allocates it */
	struct list_head list;
};

struct test_bridge {
	struct media_device mdev;
	struct v4l2_device v4l2_dev;
	struct v4l2_async_notifier notifier;
	struct dentry *debugfs;
	struct mutex lock;		/* guards sensor, streaming */
	struct v4l2_subdev *sensor;
	bool streaming;			/* pipeline and sensor started */

	struct video_device vdev;
	struct media_pad pad;
	struct media_pipeline pipe;
	struct vb2_queue queue;
	struct mutex vdev_lock;		/* the node's and the queue's lock */
	spinlock_t qlock;		/* guards buffers, sequence, running */
	struct list_head buffers;
	u32 sequence;
	bool running;			/* stream-on done: frames fill buffers */
	struct kv7c3x_test_sink sink;
};

static struct test_bridge *notifier_to_bridge(struct v4l2_async_notifier *nf)
{
	return container_of(nf, struct test_bridge, notifier);
}

/* The node's one format, as the sensor's mode gives it. */
static void bridge_fill_pix(struct v4l2_pix_format *pix)
{
	memset(pix, 0, sizeof(*pix));
	pix->width = KV7C3X_TEST_WIDTH;
	pix->height = KV7C3X_TEST_HEIGHT;
	pix->pixelformat = V4L2_PIX_FMT_SBGGR10;
	pix->field = V4L2_FIELD_NONE;
	pix->bytesperline = KV7C3X_TEST_BPL;
	pix->sizeimage = KV7C3X_TEST_FRAME_SIZE;
	pix->colorspace = V4L2_COLORSPACE_RAW;
	pix->ycbcr_enc = V4L2_MAP_YCBCR_ENC_DEFAULT(pix->colorspace);
	pix->quantization = V4L2_MAP_QUANTIZATION_DEFAULT(true, pix->colorspace,
							  pix->ycbcr_enc);
	pix->xfer_func = V4L2_MAP_XFER_FUNC_DEFAULT(pix->colorspace);
}

/* --- frames ---------------------------------------------------------------- */

static void bridge_frame(struct kv7c3x_test_sink *sink)
{
	struct test_bridge *b = container_of(sink, struct test_bridge, sink);
	struct bridge_buffer *buf;
	u32 sequence;

	/*
	 * A failed stream-on may start the sensor's output for a moment
	 * before stopping it: its frames must not complete a buffer while
	 * start_streaming fails, which has to give every buffer back queued.
	 */
	spin_lock(&b->qlock);
	if (!b->running) {
		spin_unlock(&b->qlock);
		return;
	}
	sequence = b->sequence++;
	buf = list_first_entry_or_null(&b->buffers, struct bridge_buffer, list);
	if (buf)
		list_del(&buf->list);
	spin_unlock(&b->qlock);
	if (!buf)
		return;		/* no buffer queued: the frame is dropped */

	kv7c3x_test_sensor_fill(vb2_plane_vaddr(&buf->vb.vb2_buf, 0));
	buf->vb.vb2_buf.timestamp = ktime_get_ns();
	buf->vb.sequence = sequence;
	buf->vb.field = V4L2_FIELD_NONE;
	vb2_set_plane_payload(&buf->vb.vb2_buf, 0, KV7C3X_TEST_FRAME_SIZE);
	vb2_buffer_done(&buf->vb.vb2_buf, VB2_BUF_STATE_DONE);
}

static void bridge_return_buffers(struct test_bridge *b, enum vb2_buffer_state state)
{
	struct bridge_buffer *buf, *next;

	spin_lock(&b->qlock);
	list_for_each_entry_safe(buf, next, &b->buffers, list) {
		list_del(&buf->list);
		vb2_buffer_done(&buf->vb.vb2_buf, state);
	}
	spin_unlock(&b->qlock);
}

/* Stops the sensor, then the pipeline; b->lock held. */
static void bridge_stop_locked(struct test_bridge *b)
{
	int ret;

	if (!b->streaming)
		return;
	spin_lock(&b->qlock);
	b->running = false;
	spin_unlock(&b->qlock);
	kv7c3x_test_sensor_detach(&b->sink);
	ret = v4l2_subdev_call(b->sensor, video, s_stream, 0);
	if (ret)
		dev_err(b->v4l2_dev.dev, "sensor stream-off failed: %d\n", ret);
	bridge_pipeline_stop(&b->vdev);
	b->streaming = false;
}

/* --- videobuf2 --------------------------------------------------------------- */

static int bridge_queue_setup(struct vb2_queue *q, unsigned int *nbuffers,
			      unsigned int *nplanes, unsigned int sizes[],
			      struct device *alloc_devs[])
{
	if (*nplanes)
		return sizes[0] < KV7C3X_TEST_FRAME_SIZE ? -EINVAL : 0;
	*nplanes = 1;
	sizes[0] = KV7C3X_TEST_FRAME_SIZE;
	return 0;
}

static int bridge_buf_prepare(struct vb2_buffer *vb)
{
	if (vb2_plane_size(vb, 0) < KV7C3X_TEST_FRAME_SIZE)
		return -EINVAL;
	vb2_set_plane_payload(vb, 0, KV7C3X_TEST_FRAME_SIZE);
	return 0;
}

static void bridge_buf_queue(struct vb2_buffer *vb)
{
	struct test_bridge *b = vb2_get_drv_priv(vb->vb2_queue);
	struct bridge_buffer *buf = container_of(to_vb2_v4l2_buffer(vb),
						 struct bridge_buffer, vb);

	spin_lock(&b->qlock);
	list_add_tail(&buf->list, &b->buffers);
	spin_unlock(&b->qlock);
}

static int bridge_start_streaming(struct vb2_queue *q, unsigned int count)
{
	struct test_bridge *b = vb2_get_drv_priv(q);
	int ret;

	mutex_lock(&b->lock);
	if (!b->sensor) {
		ret = -ENODEV;
		goto err;
	}
	ret = bridge_pipeline_start(&b->vdev, &b->pipe);
	if (ret) {
		dev_err(b->v4l2_dev.dev, "pipeline start failed: %d\n", ret);
		goto err;
	}
	spin_lock(&b->qlock);
	b->sequence = 0;
	spin_unlock(&b->qlock);
	ret = kv7c3x_test_sensor_attach(&b->sink);
	if (ret)
		goto err_pipeline;
	ret = v4l2_subdev_call(b->sensor, video, s_stream, 1);
	if (ret) {
		dev_err(b->v4l2_dev.dev, "sensor stream-on failed: %d\n", ret);
		kv7c3x_test_sensor_detach(&b->sink);
		goto err_pipeline;
	}
	spin_lock(&b->qlock);
	b->running = true;
	spin_unlock(&b->qlock);
	b->streaming = true;
	mutex_unlock(&b->lock);
	return 0;

err_pipeline:
	bridge_pipeline_stop(&b->vdev);
err:
	mutex_unlock(&b->lock);
	bridge_return_buffers(b, VB2_BUF_STATE_QUEUED);
	return ret;
}

static void bridge_stop_streaming(struct vb2_queue *q)
{
	struct test_bridge *b = vb2_get_drv_priv(q);

	mutex_lock(&b->lock);
	bridge_stop_locked(b);
	mutex_unlock(&b->lock);
	bridge_return_buffers(b, VB2_BUF_STATE_ERROR);
}

static const struct vb2_ops bridge_qops = {
	.queue_setup = bridge_queue_setup,
	.buf_prepare = bridge_buf_prepare,
	.buf_queue = bridge_buf_queue,
	.start_streaming = bridge_start_streaming,
	.stop_streaming = bridge_stop_streaming,
	.wait_prepare = vb2_ops_wait_prepare,
	.wait_finish = vb2_ops_wait_finish,
};

/* --- the capture node ---------------------------------------------------------- */

static int bridge_querycap(struct file *file, void *fh, struct v4l2_capability *cap)
{
	struct test_bridge *b = video_drvdata(file);

	strscpy(cap->driver, BRIDGE_NAME, sizeof(cap->driver));
	strscpy(cap->card, "kv7c3x test bridge", sizeof(cap->card));
	strscpy(cap->bus_info, b->mdev.bus_info, sizeof(cap->bus_info));
	return 0;
}

static int bridge_enum_fmt(struct file *file, void *fh, struct v4l2_fmtdesc *f)
{
	if (f->index > 0)
		return -EINVAL;
	if (f->mbus_code && f->mbus_code != MEDIA_BUS_FMT_SBGGR10_1X10)
		return -EINVAL;
	f->pixelformat = V4L2_PIX_FMT_SBGGR10;
	return 0;
}

static int bridge_g_fmt(struct file *file, void *fh, struct v4l2_format *f)
{
	bridge_fill_pix(&f->fmt.pix);
	return 0;
}

static int bridge_s_fmt(struct file *file, void *fh, struct v4l2_format *f)
{
	struct test_bridge *b = video_drvdata(file);

	if (vb2_is_busy(&b->queue))
		return -EBUSY;
	bridge_fill_pix(&f->fmt.pix);
	return 0;
}

static int bridge_enum_framesizes(struct file *file, void *fh,
				  struct v4l2_frmsizeenum *fsize)
{
	if (fsize->index > 0 || fsize->pixel_format != V4L2_PIX_FMT_SBGGR10)
		return -EINVAL;
	fsize->type = V4L2_FRMSIZE_TYPE_DISCRETE;
	fsize->discrete.width = KV7C3X_TEST_WIDTH;
	fsize->discrete.height = KV7C3X_TEST_HEIGHT;
	return 0;
}

static const struct v4l2_ioctl_ops bridge_ioctl_ops = {
	.vidioc_querycap = bridge_querycap,
	.vidioc_enum_fmt_vid_cap = bridge_enum_fmt,
	.vidioc_g_fmt_vid_cap = bridge_g_fmt,
	.vidioc_s_fmt_vid_cap = bridge_s_fmt,
	.vidioc_try_fmt_vid_cap = bridge_g_fmt,
	.vidioc_enum_framesizes = bridge_enum_framesizes,
	/*
	 * No VIDIOC_CREATE_BUFS: since 6.8 the kernel answers it with
	 * max_num_buffers in a word that bookworm's v4l2-compliance (1.22)
	 * still expects reserved and zero; capture uses REQBUFS.
	 */
	.vidioc_reqbufs = vb2_ioctl_reqbufs,
	.vidioc_prepare_buf = vb2_ioctl_prepare_buf,
	.vidioc_querybuf = vb2_ioctl_querybuf,
	.vidioc_qbuf = vb2_ioctl_qbuf,
	.vidioc_dqbuf = vb2_ioctl_dqbuf,
	.vidioc_expbuf = vb2_ioctl_expbuf,
	.vidioc_streamon = vb2_ioctl_streamon,
	.vidioc_streamoff = vb2_ioctl_streamoff,
};

/*
 * 5.10's videobuf2 returns before poll_wait() when a poll asks for no
 * EPOLLIN, so an epoll set up that way never hears of a filled buffer: wait
 * on the done queue always, then let videobuf2 answer.
 */
static __poll_t bridge_poll(struct file *file, poll_table *wait)
{
	struct test_bridge *b = video_drvdata(file);

	poll_wait(file, &b->queue.done_wq, wait);
	return vb2_fop_poll(file, wait);
}

static const struct v4l2_file_operations bridge_fops = {
	.owner = THIS_MODULE,
	.open = v4l2_fh_open,
	.release = vb2_fop_release,
	.poll = bridge_poll,
	.mmap = vb2_fop_mmap,
	.unlocked_ioctl = video_ioctl2,
};

/* The sensor's active format must be what the node captures. */
static int bridge_link_validate(struct media_link *link)
{
	struct v4l2_subdev_format fmt = {
		.which = V4L2_SUBDEV_FORMAT_ACTIVE,
		.pad = link->source->index,
	};
	struct v4l2_subdev *sd;
	int ret;

	if (!is_media_entity_v4l2_subdev(link->source->entity))
		return -EINVAL;
	sd = media_entity_to_v4l2_subdev(link->source->entity);
	ret = v4l2_subdev_call(sd, pad, get_fmt, NULL, &fmt);
	if (ret)
		return ret;
	if (fmt.format.code != MEDIA_BUS_FMT_SBGGR10_1X10 ||
	    fmt.format.width != KV7C3X_TEST_WIDTH ||
	    fmt.format.height != KV7C3X_TEST_HEIGHT ||
	    fmt.format.field != V4L2_FIELD_NONE) {
		dev_err(sd->dev, "link: source 0x%x %ux%u does not match the capture node\n",
			fmt.format.code, fmt.format.width, fmt.format.height);
		return -EPIPE;
	}
	return 0;
}

static const struct media_entity_operations bridge_entity_ops = {
	.link_validate = bridge_link_validate,
};

static int bridge_init_capture(struct test_bridge *b)
{
	struct video_device *vdev = &b->vdev;
	struct vb2_queue *q = &b->queue;
	int ret;

	mutex_init(&b->vdev_lock);
	spin_lock_init(&b->qlock);
	INIT_LIST_HEAD(&b->buffers);
	b->sink.frame = bridge_frame;

	q->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	q->io_modes = VB2_MMAP | VB2_DMABUF;
	q->drv_priv = b;
	q->buf_struct_size = sizeof(struct bridge_buffer);
	q->ops = &bridge_qops;
	q->mem_ops = &vb2_vmalloc_memops;
	q->timestamp_flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
	q->lock = &b->vdev_lock;
	q->dev = b->v4l2_dev.dev;
	ret = vb2_queue_init(q);
	if (ret)
		return ret;

	b->pad.flags = MEDIA_PAD_FL_SINK | MEDIA_PAD_FL_MUST_CONNECT;
	vdev->entity.ops = &bridge_entity_ops;
	ret = media_entity_pads_init(&vdev->entity, 1, &b->pad);
	if (ret)
		return ret;

	strscpy(vdev->name, CAPTURE_NAME, sizeof(vdev->name));
	vdev->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING |
			    V4L2_CAP_IO_MC;
	vdev->fops = &bridge_fops;
	vdev->ioctl_ops = &bridge_ioctl_ops;
	vdev->release = video_device_release_empty;
	vdev->lock = &b->vdev_lock;
	vdev->queue = q;
	vdev->v4l2_dev = &b->v4l2_dev;
	vdev->vfl_dir = VFL_DIR_RX;
	video_set_drvdata(vdev, b);
	ret = video_register_device(vdev, VFL_TYPE_VIDEO, -1);
	if (ret)
		media_entity_cleanup(&vdev->entity);
	return ret;
}

/* --- the sensor ------------------------------------------------------------------- */

static ssize_t stream_write(struct file *file, const char __user *buf,
			    size_t len, loff_t *ppos)
{
	struct test_bridge *b = file->private_data;
	bool on;
	int ret;

	ret = kstrtobool_from_user(buf, len, &on);
	if (ret)
		return ret;
	mutex_lock(&b->lock);
	ret = b->sensor ? v4l2_subdev_call(b->sensor, video, s_stream, on) : -ENODEV;
	mutex_unlock(&b->lock);
	return ret ? ret : len;
}

static const struct file_operations stream_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.write = stream_write,
	.llseek = noop_llseek,
};

static int bridge_bound(struct v4l2_async_notifier *nf, struct v4l2_subdev *sd,
			struct bridge_asd *asd)
{
	struct test_bridge *b = notifier_to_bridge(nf);
	int ret;

	dev_info(nf->v4l2_dev->dev, "bound %s\n", sd->name);
	ret = media_create_pad_link(&sd->entity, 0, &b->vdev.entity, 0,
				    MEDIA_LNK_FL_ENABLED | MEDIA_LNK_FL_IMMUTABLE);
	if (ret)
		return ret;
	mutex_lock(&b->lock);
	b->sensor = sd;
	mutex_unlock(&b->lock);
	return 0;
}

/* A sensor going away while capturing is stopped first; the capture ends. */
static void bridge_unbind(struct v4l2_async_notifier *nf, struct v4l2_subdev *sd,
			  struct bridge_asd *asd)
{
	struct test_bridge *b = notifier_to_bridge(nf);

	dev_info(nf->v4l2_dev->dev, "unbound %s\n", sd->name);
	mutex_lock(&b->lock);
	if (b->streaming) {
		bridge_stop_locked(b);
		vb2_queue_error(&b->queue);
	}
	b->sensor = NULL;
	mutex_unlock(&b->lock);
}

static int bridge_complete(struct v4l2_async_notifier *nf)
{
	return v4l2_device_register_subdev_nodes(nf->v4l2_dev);
}

static const struct v4l2_async_notifier_operations bridge_nf_ops = {
	.bound = bridge_bound,
	.unbind = bridge_unbind,
	.complete = bridge_complete,
};

static int bridge_add_sensor(struct test_bridge *b, struct device *dev)
{
	struct fwnode_handle *ep;
	struct bridge_asd *asd;

	ep = fwnode_graph_get_next_endpoint(dev_fwnode(dev), NULL);
	if (!ep) {
		dev_err(dev, "no endpoint\n");
		return -ENODEV;
	}
	asd = bridge_nf_add_remote(&b->notifier, ep);
	fwnode_handle_put(ep);
	return PTR_ERR_OR_ZERO(asd);
}

static int bridge_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct test_bridge *b;
	int ret;

	b = devm_kzalloc(dev, sizeof(*b), GFP_KERNEL);
	if (!b)
		return -ENOMEM;
	platform_set_drvdata(pdev, b);
	mutex_init(&b->lock);

	b->mdev.dev = dev;
	strscpy(b->mdev.model, "kv7c3x test bridge", sizeof(b->mdev.model));
	snprintf(b->mdev.bus_info, sizeof(b->mdev.bus_info), "platform:%s",
		 dev_name(dev));
	media_device_init(&b->mdev);
	b->v4l2_dev.mdev = &b->mdev;

	ret = v4l2_device_register(dev, &b->v4l2_dev);
	if (ret)
		goto err_media;

	ret = bridge_init_capture(b);
	if (ret)
		goto err_v4l2;

	bridge_nf_init(&b->notifier, &b->v4l2_dev);
	b->notifier.ops = &bridge_nf_ops;
	ret = bridge_add_sensor(b, dev);
	if (ret)
		goto err_nf;

	ret = media_device_register(&b->mdev);
	if (ret)
		goto err_nf;

	b->debugfs = debugfs_create_dir(BRIDGE_NAME, NULL);
	debugfs_create_file("stream", 0200, b->debugfs, b, &stream_fops);

	ret = bridge_nf_register(&b->v4l2_dev, &b->notifier);
	if (ret)
		goto err_debugfs;

	return 0;

err_debugfs:
	debugfs_remove_recursive(b->debugfs);
	media_device_unregister(&b->mdev);
err_nf:
	bridge_nf_cleanup(&b->notifier);
	vb2_video_unregister_device(&b->vdev);
	media_entity_cleanup(&b->vdev.entity);
err_v4l2:
	v4l2_device_unregister(&b->v4l2_dev);
err_media:
	media_device_cleanup(&b->mdev);
	return ret;
}

static void bridge_remove_void(struct platform_device *pdev)
{
	struct test_bridge *b = platform_get_drvdata(pdev);

	debugfs_remove_recursive(b->debugfs);
	bridge_nf_unregister(&b->notifier);
	bridge_nf_cleanup(&b->notifier);
	vb2_video_unregister_device(&b->vdev);
	media_device_unregister(&b->mdev);
	media_entity_cleanup(&b->vdev.entity);
	v4l2_device_unregister(&b->v4l2_dev);
	media_device_cleanup(&b->mdev);
}

KV7C3X_TEST_DEFINE_PLATFORM_REMOVE(bridge_remove)

static const struct of_device_id bridge_of_match[] = {
	{ .compatible = "kv7c3x-test,bridge" },
	{ }
};
MODULE_DEVICE_TABLE(of, bridge_of_match);

static struct platform_driver bridge_driver = {
	.probe = bridge_probe,
	KV7C3X_TEST_PLATFORM_REMOVE(bridge_remove),
	.driver = {
		.name = BRIDGE_NAME,
		.of_match_table = bridge_of_match,
	},
};
module_platform_driver(bridge_driver);

MODULE_DESCRIPTION("kv7c3x test: CSI-2 receiver stand-in with a capture node");
MODULE_LICENSE("GPL");
