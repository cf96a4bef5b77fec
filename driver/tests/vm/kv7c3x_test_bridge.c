// SPDX-License-Identifier: GPL-2.0
/*
 * Test bridge for kv7c3x in a real kernel: stands where the board's CSI-2
 * receiver is. It registers a media device at once and waits, through the
 * asynchronous notifier, for the sub-device at the remote end of its one
 * endpoint; when that is bound it creates the sub-device nodes, so that
 * /dev/media0 and /dev/v4l-subdev0 exist. An unbound sensor removes its node;
 * a rebound one gets it back.
 *
 * debugfs kv7c3x-test-bridge/stream: writing 1 or 0 starts or stops the
 * bound sensor's stream (its s_stream), as the receiver would; the write
 * fails with the sensor's error, or -ENODEV when none is bound.
 */

#include <linux/debugfs.h>
#include <linux/kstrtox.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/property.h>
#include <linux/version.h>
#include <media/media-device.h>
#include <media/v4l2-async.h>
#include <media/v4l2-device.h>

/* The notifier calls were renamed in 5.16. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 16, 0)
#define bridge_nf_init(nf)		v4l2_async_nf_init(nf)
#define bridge_nf_add_remote(nf, ep) \
	v4l2_async_nf_add_fwnode_remote(nf, ep, struct v4l2_async_subdev)
#define bridge_nf_register(v4l2, nf)	v4l2_async_nf_register(v4l2, nf)
#define bridge_nf_unregister(nf)	v4l2_async_nf_unregister(nf)
#define bridge_nf_cleanup(nf)		v4l2_async_nf_cleanup(nf)
#else
#define bridge_nf_init(nf)		v4l2_async_notifier_init(nf)
#define bridge_nf_add_remote(nf, ep) \
	v4l2_async_notifier_add_fwnode_remote_subdev(nf, ep, \
						     sizeof(struct v4l2_async_subdev))
#define bridge_nf_register(v4l2, nf)	v4l2_async_notifier_register(v4l2, nf)
#define bridge_nf_unregister(nf)	v4l2_async_notifier_unregister(nf)
#define bridge_nf_cleanup(nf)		v4l2_async_notifier_cleanup(nf)
#endif

struct test_bridge {
	struct media_device mdev;
	struct v4l2_device v4l2_dev;
	struct v4l2_async_notifier notifier;
	struct dentry *debugfs;
	struct mutex lock;		/* guards sensor */
	struct v4l2_subdev *sensor;
};

static struct test_bridge *notifier_to_bridge(struct v4l2_async_notifier *nf)
{
	return container_of(nf, struct test_bridge, notifier);
}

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
	.llseek = no_llseek,
};

static int bridge_bound(struct v4l2_async_notifier *nf, struct v4l2_subdev *sd,
			struct v4l2_async_subdev *asd)
{
	struct test_bridge *b = notifier_to_bridge(nf);

	dev_info(nf->v4l2_dev->dev, "bound %s\n", sd->name);
	mutex_lock(&b->lock);
	b->sensor = sd;
	mutex_unlock(&b->lock);
	return 0;
}

static void bridge_unbind(struct v4l2_async_notifier *nf, struct v4l2_subdev *sd,
			  struct v4l2_async_subdev *asd)
{
	struct test_bridge *b = notifier_to_bridge(nf);

	dev_info(nf->v4l2_dev->dev, "unbound %s\n", sd->name);
	mutex_lock(&b->lock);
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
	struct v4l2_async_subdev *asd;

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

	bridge_nf_init(&b->notifier);
	b->notifier.ops = &bridge_nf_ops;
	ret = bridge_add_sensor(b, dev);
	if (ret)
		goto err_v4l2;

	ret = media_device_register(&b->mdev);
	if (ret)
		goto err_v4l2;

	b->debugfs = debugfs_create_dir("kv7c3x-test-bridge", NULL);
	debugfs_create_file("stream", 0200, b->debugfs, b, &stream_fops);

	ret = bridge_nf_register(&b->v4l2_dev, &b->notifier);
	if (ret)
		goto err_debugfs;

	return 0;

err_debugfs:
	debugfs_remove_recursive(b->debugfs);
	media_device_unregister(&b->mdev);
err_v4l2:
	bridge_nf_cleanup(&b->notifier);
	v4l2_device_unregister(&b->v4l2_dev);
err_media:
	media_device_cleanup(&b->mdev);
	return ret;
}

static int bridge_remove(struct platform_device *pdev)
{
	struct test_bridge *b = platform_get_drvdata(pdev);

	debugfs_remove_recursive(b->debugfs);
	bridge_nf_unregister(&b->notifier);
	bridge_nf_cleanup(&b->notifier);
	media_device_unregister(&b->mdev);
	v4l2_device_unregister(&b->v4l2_dev);
	media_device_cleanup(&b->mdev);
	return 0;
}

static const struct of_device_id bridge_of_match[] = {
	{ .compatible = "kv7c3x-test,bridge" },
	{ }
};
MODULE_DEVICE_TABLE(of, bridge_of_match);

static struct platform_driver bridge_driver = {
	.probe = bridge_probe,
	.remove = bridge_remove,
	.driver = {
		.name = "kv7c3x-test-bridge",
		.of_match_table = bridge_of_match,
	},
};
module_platform_driver(bridge_driver);

MODULE_DESCRIPTION("kv7c3x test: bridge binding the sensor through the async notifier");
MODULE_LICENSE("GPL");
