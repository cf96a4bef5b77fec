// SPDX-License-Identifier: GPL-2.0
/*
 * Test I2C adapter with one simulated kv7c3x at address 0x30, for checking
 * kv7c3x.ko in a real kernel.
 *
 * The device takes 8-bit register addresses and 8-bit values, like the
 * sensor: a write message is the register followed by values for it and the
 * next registers; a one-byte write only sets the register pointer, which a
 * following read message reads from. The identity registers 0xfc and 0xfd
 * answer the chip ID (changeable through debugfs) and ignore writes; every
 * other register is plain memory.
 *
 * debugfs, under kv7c3x-test-i2c/:
 *   trace      one line per register access, "R|W <reg> <value>" in hex;
 *              writing anything to it clears it
 *   fail_nth   N > 0: the Nth transfer from now fails with -EIO (then 0)
 *   id_high, id_low  the identity registers' answers
 */

#include <linux/debugfs.h>
#include <linux/i2c.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/seq_file.h>
#include <linux/slab.h>

#define SENSOR_ADDR		0x30
#define SENSOR_REG_ID_H		0xfc
#define SENSOR_REG_ID_L		0xfd
#define SENSOR_ID_H		0x20
#define SENSOR_ID_L		0xa1
#define SENSOR_NUM_REGS		256
/* Enough for a probe, a few streams and every control; then lines are dropped. */
#define TRACE_MAX		4096

struct trace_entry {
	char op;
	u8 reg;
	u8 val;
};

struct test_i2c {
	struct i2c_adapter adap;
	struct dentry *debugfs;
	struct mutex lock;		/* guards everything below */
	u8 regs[SENSOR_NUM_REGS];
	u8 pointer;
	u8 id_high;
	u8 id_low;
	u32 fail_nth;
	struct trace_entry *trace;
	unsigned int trace_len;
	unsigned int trace_dropped;
};

static void trace_access(struct test_i2c *t, char op, u8 reg, u8 val)
{
	if (t->trace_len == TRACE_MAX) {
		t->trace_dropped++;
		return;
	}
	t->trace[t->trace_len++] = (struct trace_entry){ op, reg, val };
}

static u8 sensor_read(struct test_i2c *t, u8 reg)
{
	if (reg == SENSOR_REG_ID_H)
		return t->id_high;
	if (reg == SENSOR_REG_ID_L)
		return t->id_low;
	return t->regs[reg];
}

static void sensor_write(struct test_i2c *t, u8 reg, u8 val)
{
	if (reg != SENSOR_REG_ID_H && reg != SENSOR_REG_ID_L)
		t->regs[reg] = val;
}

static void sensor_message(struct test_i2c *t, struct i2c_msg *msg)
{
	u16 i;

	if (msg->flags & I2C_M_RD) {
		for (i = 0; i < msg->len; i++, t->pointer++) {
			msg->buf[i] = sensor_read(t, t->pointer);
			trace_access(t, 'R', t->pointer, msg->buf[i]);
		}
		return;
	}
	if (!msg->len)
		return;
	t->pointer = msg->buf[0];
	for (i = 1; i < msg->len; i++, t->pointer++) {
		sensor_write(t, t->pointer, msg->buf[i]);
		trace_access(t, 'W', t->pointer, msg->buf[i]);
	}
}

static int test_i2c_xfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	struct test_i2c *t = i2c_get_adapdata(adap);
	int i, ret = num;

	mutex_lock(&t->lock);
	if (t->fail_nth && --t->fail_nth == 0) {
		ret = -EIO;
		goto out;
	}
	for (i = 0; i < num; i++) {
		if (msgs[i].addr != SENSOR_ADDR) {
			ret = -ENXIO;
			goto out;
		}
	}
	for (i = 0; i < num; i++)
		sensor_message(t, &msgs[i]);
out:
	mutex_unlock(&t->lock);
	return ret;
}

static u32 test_i2c_func(struct i2c_adapter *adap)
{
	return I2C_FUNC_I2C;
}

static const struct i2c_algorithm test_i2c_algo = {
	.master_xfer = test_i2c_xfer,
	.functionality = test_i2c_func,
};

static int trace_show(struct seq_file *s, void *unused)
{
	struct test_i2c *t = s->private;
	unsigned int i;

	mutex_lock(&t->lock);
	for (i = 0; i < t->trace_len; i++)
		seq_printf(s, "%c %02x %02x\n", t->trace[i].op,
			   t->trace[i].reg, t->trace[i].val);
	if (t->trace_dropped)
		seq_printf(s, "dropped %u\n", t->trace_dropped);
	mutex_unlock(&t->lock);
	return 0;
}

static int trace_open(struct inode *inode, struct file *file)
{
	return single_open(file, trace_show, inode->i_private);
}

static ssize_t trace_write(struct file *file, const char __user *buf,
			   size_t len, loff_t *ppos)
{
	struct test_i2c *t = ((struct seq_file *)file->private_data)->private;

	mutex_lock(&t->lock);
	t->trace_len = 0;
	t->trace_dropped = 0;
	mutex_unlock(&t->lock);
	return len;
}

static const struct file_operations trace_fops = {
	.owner = THIS_MODULE,
	.open = trace_open,
	.read = seq_read,
	.write = trace_write,
	.llseek = seq_lseek,
	.release = single_release,
};

static int test_i2c_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct test_i2c *t;
	int ret;

	t = devm_kzalloc(dev, sizeof(*t), GFP_KERNEL);
	if (!t)
		return -ENOMEM;
	t->trace = devm_kcalloc(dev, TRACE_MAX, sizeof(*t->trace), GFP_KERNEL);
	if (!t->trace)
		return -ENOMEM;
	mutex_init(&t->lock);
	t->id_high = SENSOR_ID_H;
	t->id_low = SENSOR_ID_L;

	/* Ready before the adapter exists: adding it probes the sensor. */
	t->debugfs = debugfs_create_dir("kv7c3x-test-i2c", NULL);
	debugfs_create_file("trace", 0600, t->debugfs, t, &trace_fops);
	debugfs_create_u32("fail_nth", 0600, t->debugfs, &t->fail_nth);
	debugfs_create_x8("id_high", 0600, t->debugfs, &t->id_high);
	debugfs_create_x8("id_low", 0600, t->debugfs, &t->id_low);

	t->adap.owner = THIS_MODULE;
	t->adap.algo = &test_i2c_algo;
	t->adap.dev.parent = dev;
	t->adap.dev.of_node = dev->of_node;
	strscpy(t->adap.name, "kv7c3x test adapter", sizeof(t->adap.name));
	i2c_set_adapdata(&t->adap, t);
	platform_set_drvdata(pdev, t);

	ret = i2c_add_adapter(&t->adap);
	if (ret) {
		debugfs_remove_recursive(t->debugfs);
		return ret;
	}
	return 0;
}

static int test_i2c_remove(struct platform_device *pdev)
{
	struct test_i2c *t = platform_get_drvdata(pdev);

	i2c_del_adapter(&t->adap);
	debugfs_remove_recursive(t->debugfs);
	return 0;
}

static const struct of_device_id test_i2c_of_match[] = {
	{ .compatible = "kv7c3x-test,i2c" },
	{ }
};
MODULE_DEVICE_TABLE(of, test_i2c_of_match);

static struct platform_driver test_i2c_driver = {
	.probe = test_i2c_probe,
	.remove = test_i2c_remove,
	.driver = {
		.name = "kv7c3x-test-i2c",
		.of_match_table = test_i2c_of_match,
	},
};
module_platform_driver(test_i2c_driver);

MODULE_DESCRIPTION("kv7c3x test: I2C adapter with a simulated sensor");
MODULE_LICENSE("GPL");
