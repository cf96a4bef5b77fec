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
 * While register 0x5d holds 0xff (the stream switch) the sensor sends frames
 * to the sink attached through kv7c3x_test_sensor.h: a frame thread runs at
 * the frame interval its registers give, and the picture follows the test
 * pattern, exposure and gain registers.
 *
 * debugfs, under kv7c3x-test-i2c/:
 *   trace      one line per register access, "R|W <reg> <value>" in hex;
 *              writing anything to it clears it
 *   fail_nth   N > 0: the Nth transfer from now fails with -EIO (then 0)
 *   id_high, id_low  the identity registers' answers
 *   streaming  1 while the stream switch is on
 *   frames     frames sent since load (whether a sink took them or not)
 */

#include <linux/debugfs.h>
#include <linux/delay.h>
#include <linux/hrtimer.h>
#include <linux/i2c.h>
#include <linux/kthread.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "kv7c3x_test_compat.h"
#include "kv7c3x_test_sensor.h"

#define SENSOR_ADDR		0x30
#define SENSOR_REG_ID_H		0xfc
#define SENSOR_REG_ID_L		0xfd
#define SENSOR_ID_H		0x20
#define SENSOR_ID_L		0xa1
#define SENSOR_NUM_REGS		256
/* Enough for a probe, a few streams and every control; then lines are dropped. */
#define TRACE_MAX		4096

#define SENSOR_REG_STREAM	0x5d
#define SENSOR_STREAM_ON	0xff
#define SENSOR_REG_VTS_H	0x29
#define SENSOR_REG_VTS_L	0x28
#define SENSOR_REG_EXP_H	0x6b
#define SENSOR_REG_EXP_L	0x6c
#define SENSOR_REG_GAIN		0x6a
#define SENSOR_REG_PATTERN	0x4a
#define SENSOR_PATTERN_ON	0x80
#define SENSOR_PIXEL_RATE	24000000ULL
#define SENSOR_HTS		794
/* Shortest frame: the mode's 480 lines and 14 of blanking. */
#define SENSOR_VTS_MIN		494
#define SENSOR_MAX_LEVEL	1023
/* How often a stopped sensor looks at its stream switch. */
#define SENSOR_IDLE_POLL_NS	(5 * NSEC_PER_MSEC)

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
	u32 frames;
	struct task_struct *frame_thread;
};

/* The one simulated sensor, for the sink side. */
static struct test_i2c *the_sensor;
static DEFINE_MUTEX(sink_lock);		/* guards sink; held while it is called */
static struct kv7c3x_test_sink *sink;

int kv7c3x_test_sensor_attach(struct kv7c3x_test_sink *s)
{
	int ret = 0;

	mutex_lock(&sink_lock);
	if (sink)
		ret = -EBUSY;
	else
		sink = s;
	mutex_unlock(&sink_lock);
	return ret;
}
EXPORT_SYMBOL_GPL(kv7c3x_test_sensor_attach);

void kv7c3x_test_sensor_detach(struct kv7c3x_test_sink *s)
{
	mutex_lock(&sink_lock);
	if (sink == s)
		sink = NULL;
	mutex_unlock(&sink_lock);
}
EXPORT_SYMBOL_GPL(kv7c3x_test_sensor_detach);

/* Colour bars: which of red, green and blue each bar has. */
static const u8 bar_rgb[8][3] = {
	{ 1, 1, 1 }, { 1, 1, 0 }, { 0, 1, 1 }, { 0, 1, 0 },
	{ 1, 0, 1 }, { 1, 0, 0 }, { 0, 0, 1 }, { 0, 0, 0 },
};

void kv7c3x_test_sensor_fill(void *dst)
{
	struct test_i2c *t = the_sensor;
	__le16 *row0 = dst, *row1 = row0 + KV7C3X_TEST_WIDTH;
	bool pattern;
	u32 level, x, y;

	if (!t) {
		memset(dst, 0, KV7C3X_TEST_FRAME_SIZE);
		return;
	}
	mutex_lock(&t->lock);
	pattern = t->regs[SENSOR_REG_PATTERN] & SENSOR_PATTERN_ON;
	level = ((t->regs[SENSOR_REG_EXP_H] << 8) | t->regs[SENSOR_REG_EXP_L]) *
		t->regs[SENSOR_REG_GAIN] / 16;
	mutex_unlock(&t->lock);
	level = min_t(u32, level, SENSOR_MAX_LEVEL);

	/* BGGR: even rows B G B G, odd rows G R G R; all rows pairs alike. */
	for (x = 0; x < KV7C3X_TEST_WIDTH; x++) {
		if (pattern) {
			const u8 *rgb = bar_rgb[x / (KV7C3X_TEST_WIDTH / 8)];
			u16 b = rgb[2] ? SENSOR_MAX_LEVEL : 0;
			u16 g = rgb[1] ? SENSOR_MAX_LEVEL : 0;
			u16 r = rgb[0] ? SENSOR_MAX_LEVEL : 0;

			row0[x] = cpu_to_le16(x & 1 ? g : b);
			row1[x] = cpu_to_le16(x & 1 ? r : g);
		} else {
			row0[x] = cpu_to_le16(level);
			row1[x] = cpu_to_le16(level);
		}
	}
	for (y = 2; y < KV7C3X_TEST_HEIGHT; y += 2)
		memcpy(row0 + y * KV7C3X_TEST_WIDTH, row0, 2 * KV7C3X_TEST_BPL);
}
EXPORT_SYMBOL_GPL(kv7c3x_test_sensor_fill);

/* Sends frames while the stream switch is on, at the registers' interval. */
static int frame_thread_func(void *data)
{
	struct test_i2c *t = data;
	ktime_t next = ktime_get();

	while (!kthread_should_stop()) {
		bool on;
		u32 vts;
		u64 ns;

		mutex_lock(&t->lock);
		on = t->regs[SENSOR_REG_STREAM] == SENSOR_STREAM_ON;
		vts = (t->regs[SENSOR_REG_VTS_H] << 8) | t->regs[SENSOR_REG_VTS_L];
		if (on)
			t->frames++;
		mutex_unlock(&t->lock);

		if (on) {
			mutex_lock(&sink_lock);
			if (sink)
				sink->frame(sink);
			mutex_unlock(&sink_lock);
			vts = max_t(u32, vts, SENSOR_VTS_MIN);
			ns = div64_u64((u64)SENSOR_HTS * vts * NSEC_PER_SEC,
				       SENSOR_PIXEL_RATE);
		} else {
			ns = SENSOR_IDLE_POLL_NS;
		}

		next = ktime_add_ns(next, ns);
		if (ktime_before(next, ktime_get()))
			next = ktime_get();
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule_hrtimeout(&next, HRTIMER_MODE_ABS);
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

static int streaming_get(void *data, u64 *val)
{
	struct test_i2c *t = data;

	mutex_lock(&t->lock);
	*val = t->regs[SENSOR_REG_STREAM] == SENSOR_STREAM_ON;
	mutex_unlock(&t->lock);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(streaming_fops, streaming_get, NULL, "%llu\n");

static int frames_get(void *data, u64 *val)
{
	struct test_i2c *t = data;

	mutex_lock(&t->lock);
	*val = t->frames;
	mutex_unlock(&t->lock);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(frames_fops, frames_get, NULL, "%llu\n");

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
	debugfs_create_file_unsafe("streaming", 0400, t->debugfs, t, &streaming_fops);
	debugfs_create_file_unsafe("frames", 0400, t->debugfs, t, &frames_fops);
	the_sensor = t;
	t->frame_thread = kthread_run(frame_thread_func, t, "kv7c3x-sensor");
	if (IS_ERR(t->frame_thread)) {
		the_sensor = NULL;
		debugfs_remove_recursive(t->debugfs);
		return PTR_ERR(t->frame_thread);
	}

	t->adap.owner = THIS_MODULE;
	t->adap.algo = &test_i2c_algo;
	t->adap.dev.parent = dev;
	t->adap.dev.of_node = dev->of_node;
	strscpy(t->adap.name, "kv7c3x test adapter", sizeof(t->adap.name));
	i2c_set_adapdata(&t->adap, t);
	platform_set_drvdata(pdev, t);

	ret = i2c_add_adapter(&t->adap);
	if (ret) {
		kthread_stop(t->frame_thread);
		the_sensor = NULL;
		debugfs_remove_recursive(t->debugfs);
		return ret;
	}
	return 0;
}

static void test_i2c_remove_void(struct platform_device *pdev)
{
	struct test_i2c *t = platform_get_drvdata(pdev);

	i2c_del_adapter(&t->adap);
	kthread_stop(t->frame_thread);
	the_sensor = NULL;
	debugfs_remove_recursive(t->debugfs);
}

KV7C3X_TEST_DEFINE_PLATFORM_REMOVE(test_i2c_remove)

static const struct of_device_id test_i2c_of_match[] = {
	{ .compatible = "kv7c3x-test,i2c" },
	{ }
};
MODULE_DEVICE_TABLE(of, test_i2c_of_match);

static struct platform_driver test_i2c_driver = {
	.probe = test_i2c_probe,
	KV7C3X_TEST_PLATFORM_REMOVE(test_i2c_remove),
	.driver = {
		.name = "kv7c3x-test-i2c",
		.of_match_table = test_i2c_of_match,
	},
};
module_platform_driver(test_i2c_driver);

MODULE_DESCRIPTION("kv7c3x test: I2C adapter with a simulated sensor");
MODULE_LICENSE("GPL");
