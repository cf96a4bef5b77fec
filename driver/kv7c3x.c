// SPDX-License-Identifier: GPL-2.0
/*
 * kv7c3x driver: BYD raw-Bayer image sensor, one 640x480 mode sent over one
 * MIPI CSI-2 lane, offered to the camera pipeline as a V4L2 sub-device.
 *
 * Written against the newest kernel line it is built for (6.12); the helpers
 * of kv7c3x_compat.h give the board's 5.10 and 6.1 the same interfaces.
 */

#include <linux/clk.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/gpio/consumer.h>
#include <linux/i2c.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/of.h>
#include <linux/pm_runtime.h>
#include <linux/property.h>
#include <linux/string.h>
#include <media/media-entity.h>
#include <media/v4l2-async.h>
#include <media/v4l2-ctrls.h>
#include <media/v4l2-event.h>
#include <media/v4l2-fwnode.h>
#include <media/v4l2-subdev.h>

#include "kv7c3x_compat.h"

// Controls the sensor through 8-bit registers over I2C and presents its single mode to V4L2. Probe
// checks the device tree, creates the controls, powers the sensor, checks its identity, writes the
// initialisation list and registers the sub-device last. From then on the pad operations answer
// from the mode table, and stream-on writes the current controls before it switches the output on.
// One mutex serialises the format, stream and control paths; it is also the control handler's
// lock, so control callbacks run with it held. Power stays on from probe to remove, and runtime PM
// merely counts users.
#define DRIVER_VERSION			KERNEL_VERSION(0, 0x01, 0x01)

#define KV7C3X_NAME			"kv7c3x"

#define KV7C3X_XVCLK_FREQ		24000000
// Follows from the link: 120 MHz, two bits per clock on one lane, ten bits per pixel, so 120000000
// * 2 / 10 = 24000000 pixels a second. Change it together with the link frequency, lane count or
// bus format.
#define KV7C3X_PIXEL_RATE		24000000
#define KV7C3X_LINK_FREQ		120000000

#define KV7C3X_REG_CHIP_ID_H		0xfc
#define KV7C3X_REG_CHIP_ID_L		0xfd
#define KV7C3X_CHIP_ID_H		0x20
#define KV7C3X_CHIP_ID_L		0xa1

/* Streaming switch: start and stop write these two in opposite order. */
#define KV7C3X_REG_OUTPUT_CTRL		0xe8
#define KV7C3X_OUTPUT_ON		0x10
#define KV7C3X_OUTPUT_OFF		0x11
#define KV7C3X_REG_STREAM_CTRL		0x5d
#define KV7C3X_STREAM_ON		0xff
#define KV7C3X_STREAM_OFF		0x00

#define KV7C3X_REG_VTS_H		0x29
#define KV7C3X_REG_VTS_L		0x28
// Limit of the total frame length, visible lines included, so the blanking control's maximum is
// this value less the mode's height.
#define KV7C3X_VTS_MAX			0xfffe

#define KV7C3X_REG_EXPOSURE_H		0x6b
#define KV7C3X_REG_EXPOSURE_L		0x6c
#define KV7C3X_EXPOSURE_MIN		4
#define KV7C3X_EXPOSURE_MAX		2048
#define KV7C3X_EXPOSURE_STEP		1

#define KV7C3X_REG_GAIN			0x6a
#define KV7C3X_REG_GAIN_COMP		0x6f
#define KV7C3X_GAIN_MIN			1
#define KV7C3X_GAIN_MAX			63
#define KV7C3X_GAIN_STEP		1
// The initialisation list leaves 0x28 in the gain register, so this default reaches the sensor
// when stream-on writes all controls.
#define KV7C3X_GAIN_DEFAULT		1

#define KV7C3X_REG_TEST_PATTERN		0x4a
#define KV7C3X_TEST_PATTERN_ENABLE	0x80
#define KV7C3X_TEST_PATTERN_DISABLE	0x00

/* Register list entries: 0xff ends a list, 0xfe waits 1 to 2 ms. */
#define REG_NULL			0xff
// Both markers occupy possible register addresses, so a list cannot write registers 0xfe and 0xff.
// The value beside a marker is ignored.
#define REG_DELAY			0xfe

// A sizing hint for the handler's lookup table, not a limit: seven controls are created.
#define KV7C3X_NUM_CTRLS		5

/*
 * Virtual channel of each pad, as the ISP reads it: the 5.10 bus flag of
 * CSI-2 channel 0 (V4L2_MBUS_CSI2_CHANNEL_0, gone from newer kernels).
 */
#define KV7C3X_VC_CH0			BIT(4)
#define KV7C3X_NO_HDR			0
#define KV7C3X_PAD_MAX			4

/* Camera-module information record read by the ISP engine. */
#define KV7C3X_MODULE_INF_SIZE		5203
#define KV7C3X_MODULE_NAME_LEN		32

// Three 32-byte strings followed by 5203 - 96 = 5107 bytes that this driver leaves zero. The total
// size is part of the interface, so a new named field must be taken out of rest.
struct kv7c3x_module_inf {
	char sensor[KV7C3X_MODULE_NAME_LEN];
	char module[KV7C3X_MODULE_NAME_LEN];
	char lens[KV7C3X_MODULE_NAME_LEN];
	u8 rest[KV7C3X_MODULE_INF_SIZE - 3 * KV7C3X_MODULE_NAME_LEN];
} __packed;

// The macro encodes the record's size in the command number, so a change of size would also change
// the number that callers must use.
#define KV7C3X_IOC_GET_MODULE_INFO \
	_IOR('V', BASE_VIDIOC_PRIVATE + 0, struct kv7c3x_module_inf)

#define KV7C3X_OF_MODULE_INDEX		"rockchip,camera-module-index"
#define KV7C3X_OF_MODULE_FACING		"rockchip,camera-module-facing"
#define KV7C3X_OF_MODULE_NAME		"rockchip,camera-module-name"
#define KV7C3X_OF_LENS_NAME		"rockchip,camera-module-lens-name"

// Works because the sub-device is embedded in the driver's structure, not pointed to.
#define to_kv7c3x(sd) container_of(sd, struct kv7c3x, subdev)

struct regval {
	u8 addr;
	u8 val;
};

// Constant description of one sensor mode. Code holds pointers into the table and never copies or
// alters an entry.
struct kv7c3x_mode {
	u32 bus_fmt;
	u32 width;
	u32 height;
	// Holds the time per frame in seconds, not a rate: 10000/150000 is 1/15 s. It is handed out
	// unchanged as the V4L2 frame interval.
	struct v4l2_fract max_fps;
	// Line and frame totals include blanking and must not be below width and height: the blanking
	// is an unsigned difference that would wrap.
	u32 hts_def;
	u32 vts_def;
	u32 exp_def;
	const struct regval *reg_list;
	u32 hdr_mode;
	// Channel flag for each pad, passed to the ISP in reserved[0] of the active format; without
	// HDR, entry 0 serves whatever the pad.
	u32 vc[KV7C3X_PAD_MAX];
};

// State of one bound sensor, allocated with the device's managed memory. The sub-device, pad and
// control handler are embedded, so they must be unregistered or cleaned up before that memory
// goes.
struct kv7c3x {
	struct i2c_client *client;
	struct clk *xvclk;
	// Holds an error pointer, not NULL, when the board has no such line, so users test it with
	// IS_ERR.
	struct gpio_desc *pwdn_gpio;

	struct v4l2_subdev subdev;
	struct media_pad pad;
	struct v4l2_ctrl_handler ctrl_handler;
	struct v4l2_ctrl *exposure;
	struct v4l2_ctrl *anal_gain;
	struct v4l2_ctrl *hblank;
	struct v4l2_ctrl *vblank;
	struct v4l2_ctrl *test_pattern;
	/* guards streaming, cur_mode and the try formats; the controls' lock */
	struct mutex mutex;
	// Set only after a complete start. While it is true the driver holds one runtime PM reference.
	bool streaming;
	const struct kv7c3x_mode *cur_mode;
	u32 module_index;
	// These strings point into the device tree's own property data; the driver must neither change
	// nor free them.
	const char *module_facing;
	const char *module_name;
	const char *len_name;
};

/* One-time initialisation, written at probe in this order. */
static const struct regval kv7c3x_global_regs[] = {
	{0x5d, 0x00}, {0x50, 0x50}, {0x51, 0x50}, {0x52, 0x50}, {0x53, 0x50},
	{0xe0, 0x06}, {0xe2, 0xac}, {0xe3, 0xcc}, {0xe5, 0x3b},
	{0xe6, 0x04}, {0x70, 0x02}, {0x71, 0x01}, {0x72, 0x03}, {0x73, 0x04},
	{0x74, 0x02}, {0x75, 0x01}, {0x76, 0x05}, {0x77, 0x02},
	{0x78, 0x0a}, {0x79, 0x02}, {0x7a, 0x2b}, {0x7e, 0x10}, {0x00, 0x10},
	{0x07, 0xe1}, {0x08, 0x02}, {0x09, 0x81}, {0x0a, 0x02},
	{0x0b, 0xe1}, {0x0c, 0x90}, {0x25, 0x4a}, {0x58, 0x10}, {0x59, 0x10},
	{0x5a, 0x10}, {0x5b, 0x10}, {0x5c, 0x98}, {0x5e, 0x78},
	{0x5f, 0x49}, {0x2d, 0x02}, {0x4f, 0x00}, {0x10, 0x10}, {0xe4, 0x32},
	{0x15, 0x11}, {0x6d, 0x01}, {0x6e, 0x50}, {0x6a, 0x28},
	{REG_NULL, 0x00},
};

/* The mode needs nothing beyond the initialisation list. */
static const struct regval kv7c3x_640x480_1lane_regs[] = {
	{REG_NULL, 0x00},
};

// Entry 0 is assumed by set_fmt, open and the code check in enum_frame_sizes, and enum_mbus_code
// reports one code only. A second mode needs all four reworked, not just a new entry.
static const struct kv7c3x_mode supported_modes[] = {
	{
		.bus_fmt = MEDIA_BUS_FMT_SBGGR10_1X10,
		.width = 640,
		.height = 480,
		.max_fps = {
			.numerator = 10000,
			.denominator = 150000,
		},
		.hts_def = 794,
		.vts_def = 494,
		.exp_def = 520,
		.reg_list = kv7c3x_640x480_1lane_regs,
		.hdr_mode = KV7C3X_NO_HDR,
		.vc = { KV7C3X_VC_CH0, 0, 0, 0 },
	},
};

// The control keeps a pointer to this array, so it has to outlive the handler.
static const s64 link_freq_menu_items[] = {
	KV7C3X_LINK_FREQ,
};

// Index 0 must remain the disabled entry, because the control callback tests for a nonzero index.
// The order is visible to user space as the menu's values.
static const char * const kv7c3x_test_pattern_menu[] = {
	"Disabled",
	"Vertical Color Bar Type 1",
	"Vertical Color Bar Type 2",
	"Vertical Color Bar Type 3",
	"Vertical Color Bar Type 4",
};

/*
 * A transfer that moves fewer messages than asked did not complete: report it
 * as an I/O error rather than as success.
 */
static int kv7c3x_transfer(struct i2c_client *client, struct i2c_msg *msgs,
			   int num)
{
	int ret;

	ret = i2c_transfer(client->adapter, msgs, num);
	if (ret < 0)
		return ret;

	return ret == num ? 0 : -EIO;
}

// Register address and value travel as two bytes of a single message, so no other transfer can
// come between them.
static int kv7c3x_write_reg(struct i2c_client *client, u8 reg, u8 val)
{
	struct i2c_msg msg;
	u8 buf[2];

	buf[0] = reg;
	buf[1] = val;

	msg.addr = client->addr;
	msg.flags = client->flags;
	msg.buf = buf;
	msg.len = sizeof(buf);

	return kv7c3x_transfer(client, &msg, 1);
}

// Writes the register address, then reads one byte, both in one transfer so that the bus is not
// given up in between.
static int kv7c3x_read_reg(struct i2c_client *client, u8 reg, u8 *val)
{
	struct i2c_msg msg[2];
	// One byte serves both messages: the address has been sent by the time the read overwrites it.
	u8 buf = reg;
	int ret;

	msg[0].addr = client->addr;
	msg[0].flags = client->flags;
	msg[0].buf = &buf;
	msg[0].len = 1;

	msg[1].addr = client->addr;
	msg[1].flags = client->flags | I2C_M_RD;
	msg[1].buf = &buf;
	msg[1].len = 1;

	ret = kv7c3x_transfer(client, msg, ARRAY_SIZE(msg));
	// On failure the caller's variable is left untouched; the identity check relies on this.
	if (ret)
		return ret;

	*val = buf;
	return 0;
}

// Writes a list in order up to its REG_NULL entry, which must be present since no length is
// passed. It stops at the first failed write and leaves the earlier registers as written; a list
// holding just the end marker returns 0.
static int kv7c3x_write_array(struct i2c_client *client,
			      const struct regval *regs)
{
	int ret = 0;
	u32 i;

	for (i = 0; regs[i].addr != REG_NULL; i++) {
		if (regs[i].addr == REG_DELAY) {
			usleep_range(1000, 2000);
			continue;
		}

		ret = kv7c3x_write_reg(client, regs[i].addr, regs[i].val);
		if (ret)
			break;
	}

	return ret;
}

// Enables the output, then the stream. Both writes are attempted even if the first fails. ORing
// the results keeps any failure nonzero but can blend two codes: -121 | -5 gives -1, so test the
// result against zero rather than for a particular error.
static int __kv7c3x_start_stream(struct kv7c3x *kv7c3x)
{
	struct i2c_client *client = kv7c3x->client;
	int ret;

	ret = kv7c3x_write_reg(client, KV7C3X_REG_OUTPUT_CTRL, KV7C3X_OUTPUT_ON);
	ret |= kv7c3x_write_reg(client, KV7C3X_REG_STREAM_CTRL, KV7C3X_STREAM_ON);

	return ret;
}

// Mirrors the start in reverse order. Besides stream-off, it ends probe's test stream and cleans
// up after a start that failed half way.
static int __kv7c3x_stop_stream(struct kv7c3x *kv7c3x)
{
	struct i2c_client *client = kv7c3x->client;
	int ret;

	ret = kv7c3x_write_reg(client, KV7C3X_REG_STREAM_CTRL, KV7C3X_STREAM_OFF);
	ret |= kv7c3x_write_reg(client, KV7C3X_REG_OUTPUT_CTRL, KV7C3X_OUTPUT_OFF);

	return ret;
}

/* One matching identity byte is enough. */
static int kv7c3x_check_sensor_id(struct kv7c3x *kv7c3x,
				  struct i2c_client *client)
{
	struct device *dev = &client->dev;
	// Zero matches neither identity byte, so a read that fails cannot pass for a match.
	u8 id_h = 0, id_l = 0;
	int ret;

	ret = kv7c3x_read_reg(client, KV7C3X_REG_CHIP_ID_H, &id_h);
	ret |= kv7c3x_read_reg(client, KV7C3X_REG_CHIP_ID_L, &id_l);

	// Rejects when both bytes differ: 0x20 with any low byte passes, as does 0xa1 with any high
	// byte.
	if (id_h != KV7C3X_CHIP_ID_H && id_l != KV7C3X_CHIP_ID_L) {
		dev_err(dev, "Wrong camera sensor id(0x%02x%02x)\n", id_h, id_l);
		return -EINVAL;
	}

	dev_dbg(dev, "Detected kv7c3x (0x%02x%02x) sensor\n", id_h, id_l);

	// A failed read still fails the check here, even when the other byte matched.
	return ret;
}

// Turns a control value into register writes. The framework calls it with the handler's lock held,
// which is the driver's mutex, so it may read cur_mode but must not take the mutex again.
static int kv7c3x_set_ctrl(struct v4l2_ctrl *ctrl)
{
	struct kv7c3x *kv7c3x = container_of(ctrl->handler, struct kv7c3x,
					     ctrl_handler);
	struct i2c_client *client = kv7c3x->client;
	u32 vts;
	int ret = 0;

	switch (ctrl->id) {
	case V4L2_CID_VBLANK:
		// The sensor takes the total frame length, not the blanking: with the default 14, 480 + 14
		// = 494 = 0x1ee, written as 0x01 and 0xee.
		vts = kv7c3x->cur_mode->height + ctrl->val;
		ret = kv7c3x_write_reg(client, KV7C3X_REG_VTS_H, (vts >> 8) & 0xff);
		ret |= kv7c3x_write_reg(client, KV7C3X_REG_VTS_L, vts & 0xff);
		break;
	case V4L2_CID_EXPOSURE:
		// The value is split over two registers: the default 520 is 0x208, so 0x02 goes here and
		// 0x08 into the low register.
		ret = kv7c3x_write_reg(client, KV7C3X_REG_EXPOSURE_H,
				       (ctrl->val >> 8) & 0xff);
		ret |= kv7c3x_write_reg(client, KV7C3X_REG_EXPOSURE_L,
					ctrl->val & 0xff);
		break;
	case V4L2_CID_ANALOGUE_GAIN:
		ret = kv7c3x_write_reg(client, KV7C3X_REG_GAIN, ctrl->val & 0xff);
		// The integer division comes first, so the result moves in steps of three: gains 1 to 3
		// give 0, 10 gives 6 and 63 gives 45.
		ret |= kv7c3x_write_reg(client, KV7C3X_REG_GAIN_COMP,
					(ctrl->val / 4 * 3) & 0xff);
		break;
	case V4L2_CID_TEST_PATTERN:
		ret = kv7c3x_write_reg(client, KV7C3X_REG_TEST_PATTERN,
				       ctrl->val ? KV7C3X_TEST_PATTERN_ENABLE :
						   KV7C3X_TEST_PATTERN_DISABLE);
		break;
	default:
		dev_warn(&client->dev, "%s Unhandled id:0x%x, val:0x%x\n",
			 __func__, ctrl->id, ctrl->val);
		break;
	}

	return ret;
}

static const struct v4l2_ctrl_ops kv7c3x_ctrl_ops = {
	.s_ctrl = kv7c3x_set_ctrl,
};

// Creates all controls from the current mode. Once one creation fails the handler remembers the
// error and later ones do nothing, so a single check at the end is enough. On failure it frees the
// handler itself, and the caller must not do so again.
static int kv7c3x_initialize_controls(struct kv7c3x *kv7c3x)
{
	const struct kv7c3x_mode *mode = kv7c3x->cur_mode;
	struct v4l2_ctrl_handler *handler = &kv7c3x->ctrl_handler;
	struct v4l2_ctrl *ctrl;
	s64 h_blank, vblank_def;
	int ret;

	ret = v4l2_ctrl_handler_init(handler, KV7C3X_NUM_CTRLS);
	if (ret)
		return ret;
	// Replaces the handler's own lock, so that a control change cannot run while the format or
	// streaming state is being changed.
	handler->lock = &kv7c3x->mutex;

	ctrl = v4l2_ctrl_new_int_menu(handler, NULL, V4L2_CID_LINK_FREQ,
				      0, 0, link_freq_menu_items);
	// Creation returns NULL on failure, so the flag is set only if there is a control; the error
	// is picked up below.
	if (ctrl)
		ctrl->flags |= V4L2_CTRL_FLAG_READ_ONLY;

	// Without callbacks this control just reports a constant and touches no register.
	v4l2_ctrl_new_std(handler, NULL, V4L2_CID_PIXEL_RATE,
			  0, KV7C3X_PIXEL_RATE, 1, KV7C3X_PIXEL_RATE);

	// 794 - 640 = 154. Minimum, maximum and default are the same, as the line length is fixed.
	h_blank = mode->hts_def - mode->width;
	kv7c3x->hblank = v4l2_ctrl_new_std(handler, NULL, V4L2_CID_HBLANK,
					   h_blank, h_blank, 1, h_blank);
	if (kv7c3x->hblank)
		kv7c3x->hblank->flags |= V4L2_CTRL_FLAG_READ_ONLY;

	// 494 - 480 = 14 is both the minimum and the default, so frames can be lengthened but not
	// shortened. The maximum, 65534 - 480 = 65054, brings the total exactly to KV7C3X_VTS_MAX.
	vblank_def = mode->vts_def - mode->height;
	kv7c3x->vblank = v4l2_ctrl_new_std(handler, &kv7c3x_ctrl_ops,
					   V4L2_CID_VBLANK, vblank_def,
					   KV7C3X_VTS_MAX - mode->height,
					   1, vblank_def);

	kv7c3x->exposure = v4l2_ctrl_new_std(handler, &kv7c3x_ctrl_ops,
					     V4L2_CID_EXPOSURE,
					     KV7C3X_EXPOSURE_MIN,
					     KV7C3X_EXPOSURE_MAX,
					     KV7C3X_EXPOSURE_STEP,
					     mode->exp_def);

	kv7c3x->anal_gain = v4l2_ctrl_new_std(handler, &kv7c3x_ctrl_ops,
					      V4L2_CID_ANALOGUE_GAIN,
					      KV7C3X_GAIN_MIN, KV7C3X_GAIN_MAX,
					      KV7C3X_GAIN_STEP,
					      KV7C3X_GAIN_DEFAULT);

	// The framework wants the highest index, not the count: five entries give 4. The two zeros
	// mean that no entry is masked out and that entry 0 is the default.
	kv7c3x->test_pattern =
		v4l2_ctrl_new_std_menu_items(handler, &kv7c3x_ctrl_ops,
					     V4L2_CID_TEST_PATTERN,
					     ARRAY_SIZE(kv7c3x_test_pattern_menu) - 1,
					     0, 0, kv7c3x_test_pattern_menu);

	if (handler->error) {
		ret = handler->error;
		dev_err(&kv7c3x->client->dev,
			"Failed to init controls(%d)\n", ret);
		goto err_free_handler;
	}

	// Attached only once every control exists, so the sub-device never points at a freed handler.
	kv7c3x->subdev.ctrl_handler = handler;

	return 0;

err_free_handler:
	v4l2_ctrl_handler_free(handler);

	return ret;
}

/*
 * The mode's format, every field set by the driver: raw colour with the
 * defaults of the raw colour space, nothing kept from the caller.
 */
static void kv7c3x_fill_fmt(const struct kv7c3x_mode *mode,
			    struct v4l2_mbus_framefmt *fmt)
{
	// Also clears the reserved words, so a caller that wants to pass something in them must set it
	// after this call.
	memset(fmt, 0, sizeof(*fmt));
	fmt->width = mode->width;
	fmt->height = mode->height;
	fmt->code = mode->bus_fmt;
	fmt->field = V4L2_FIELD_NONE;
	fmt->colorspace = V4L2_COLORSPACE_RAW;
	fmt->ycbcr_enc = V4L2_MAP_YCBCR_ENC_DEFAULT(fmt->colorspace);
	// The first argument selects the rule for RGB data, which gives full range here.
	fmt->quantization = V4L2_MAP_QUANTIZATION_DEFAULT(true, fmt->colorspace,
							  fmt->ycbcr_enc);
	fmt->xfer_func = V4L2_MAP_XFER_FUNC_DEFAULT(fmt->colorspace);
}

// Never rejects a request: whatever size or code was asked for, the caller gets the one mode back,
// as V4L2 format negotiation expects. A try request touches just the caller's state, an active one
// sets cur_mode.
static int kv7c3x_set_fmt(struct v4l2_subdev *sd,
			  struct v4l2_subdev_state *state,
			  struct v4l2_subdev_format *fmt)
{
	struct kv7c3x *kv7c3x = to_kv7c3x(sd);
	const struct kv7c3x_mode *mode = &supported_modes[0];

	mutex_lock(&kv7c3x->mutex);

	kv7c3x_fill_fmt(mode, &fmt->format);
	if (fmt->which == V4L2_SUBDEV_FORMAT_TRY)
		*kv7c3x_state_format(sd, state, fmt->pad) = fmt->format;
	else
		kv7c3x->cur_mode = mode;

	mutex_unlock(&kv7c3x->mutex);

	return 0;
}

static int kv7c3x_get_fmt(struct v4l2_subdev *sd,
			  struct v4l2_subdev_state *state,
			  struct v4l2_subdev_format *fmt)
{
	struct kv7c3x *kv7c3x = to_kv7c3x(sd);
	const struct kv7c3x_mode *mode;

	mutex_lock(&kv7c3x->mutex);

	mode = kv7c3x->cur_mode;
	if (fmt->which == V4L2_SUBDEV_FORMAT_TRY) {
		fmt->format = *kv7c3x_state_format(sd, state, fmt->pad);
	} else {
		kv7c3x_fill_fmt(mode, &fmt->format);
		// The channel is stored after the format was filled, since filling clears it. The bound on
		// the pad protects vc[]; the single mode has no HDR and so takes vc[0].
		if (fmt->pad < KV7C3X_PAD_MAX && mode->hdr_mode != KV7C3X_NO_HDR)
			fmt->reserved[0] = mode->vc[fmt->pad];
		else
			fmt->reserved[0] = mode->vc[0];
	}

	mutex_unlock(&kv7c3x->mutex);

	return 0;
}

static int kv7c3x_enum_mbus_code(struct v4l2_subdev *sd,
				 struct v4l2_subdev_state *state,
				 struct v4l2_subdev_mbus_code_enum *code)
{
	struct kv7c3x *kv7c3x = to_kv7c3x(sd);

	if (code->index != 0)
		return -EINVAL;

	mutex_lock(&kv7c3x->mutex);
	code->code = kv7c3x->cur_mode->bus_fmt;
	mutex_unlock(&kv7c3x->mutex);

	return 0;
}

static int kv7c3x_enum_frame_sizes(struct v4l2_subdev *sd,
				   struct v4l2_subdev_state *state,
				   struct v4l2_subdev_frame_size_enum *fse)
{
	// Checked first, because the index is used on the table below.
	if (fse->index >= ARRAY_SIZE(supported_modes))
		return -EINVAL;

	if (fse->code != supported_modes[0].bus_fmt)
		return -EINVAL;

	// Minimum and maximum are equal because the sensor offers fixed sizes, not a range.
	fse->min_width = supported_modes[fse->index].width;
	fse->max_width = supported_modes[fse->index].width;
	fse->max_height = supported_modes[fse->index].height;
	fse->min_height = supported_modes[fse->index].height;

	return 0;
}

static int kv7c3x_enum_frame_interval(struct v4l2_subdev *sd,
				      struct v4l2_subdev_state *state,
				      struct v4l2_subdev_frame_interval_enum *fie)
{
	const struct kv7c3x_mode *mode;

	if (fie->index >= ARRAY_SIZE(supported_modes))
		return -EINVAL;

	/* The interval of the mode asked for, never another mode's. */
	mode = &supported_modes[fie->index];
	if (fie->code != mode->bus_fmt || fie->width != mode->width ||
	    fie->height != mode->height)
		return -EINVAL;

	fie->interval = mode->max_fps;
	// Tells the ISP the mode's HDR setting in a reserved word, next to the standard interval.
	fie->reserved[0] = mode->hdr_mode;

	return 0;
}

static int kv7c3x_get_frame_interval(struct v4l2_subdev *sd,
				     struct v4l2_subdev_state *state,
				     struct v4l2_subdev_frame_interval *fi)
{
	struct kv7c3x *kv7c3x = to_kv7c3x(sd);

	mutex_lock(&kv7c3x->mutex);
	fi->interval = kv7c3x->cur_mode->max_fps;
	mutex_unlock(&kv7c3x->mutex);

	return 0;
}

KV7C3X_DEFINE_VIDEO_FRAME_INTERVAL(kv7c3x_get_frame_interval)

/* The one mode reads the whole array: every crop rectangle is the mode's. */
static int kv7c3x_get_selection(struct v4l2_subdev *sd,
				struct v4l2_subdev_state *state,
				struct v4l2_subdev_selection *sel)
{
	struct kv7c3x *kv7c3x = to_kv7c3x(sd);

	if (sel->pad != 0)
		return -EINVAL;

	switch (sel->target) {
	case V4L2_SEL_TGT_NATIVE_SIZE:
	case V4L2_SEL_TGT_CROP_BOUNDS:
	case V4L2_SEL_TGT_CROP_DEFAULT:
	case V4L2_SEL_TGT_CROP:
		mutex_lock(&kv7c3x->mutex);
		sel->r.left = 0;
		sel->r.top = 0;
		sel->r.width = kv7c3x->cur_mode->width;
		sel->r.height = kv7c3x->cur_mode->height;
		mutex_unlock(&kv7c3x->mutex);
		return 0;
	default:
		return -EINVAL;
	}
}

// Reports a fixed one-lane bus whatever the pad; probe has already refused an endpoint that
// describes anything else.
static int kv7c3x_g_mbus_config(struct v4l2_subdev *sd, unsigned int pad,
				struct v4l2_mbus_config *config)
{
	kv7c3x_mbus_config_csi2_1lane(config);

	return 0;
}

// Clears the whole record first, as all 5203 bytes go to the caller and just three strings are
// filled. Names longer than 31 characters are cut and stay terminated. Both name pointers are set,
// since probe fails without them.
static void kv7c3x_get_module_inf(struct kv7c3x *kv7c3x,
				  struct kv7c3x_module_inf *inf)
{
	memset(inf, 0, sizeof(*inf));
	strscpy(inf->sensor, KV7C3X_NAME, sizeof(inf->sensor));
	strscpy(inf->module, kv7c3x->module_name, sizeof(inf->module));
	strscpy(inf->lens, kv7c3x->len_name, sizeof(inf->lens));
}

// Serves the one private command; arg is a kernel buffer, which the V4L2 core copies out for
// user-space callers.
static long kv7c3x_ioctl(struct v4l2_subdev *sd, unsigned int cmd, void *arg)
{
	struct kv7c3x *kv7c3x = to_kv7c3x(sd);

	BUILD_BUG_ON(sizeof(struct kv7c3x_module_inf) != KV7C3X_MODULE_INF_SIZE);

	switch (cmd) {
	case KV7C3X_IOC_GET_MODULE_INFO:
		kv7c3x_get_module_inf(kv7c3x, arg);
		return 0;
	default:
		// Tells the V4L2 core that the command is unknown here, as opposed to having failed.
		return -ENOIOCTLCMD;
	}
}

// Starts or stops the output and keeps the runtime PM count in step. Repeating the current state
// returns 0 without touching the sensor or the count, so each reference is taken and dropped once.
static int kv7c3x_s_stream(struct v4l2_subdev *sd, int on)
{
	struct kv7c3x *kv7c3x = to_kv7c3x(sd);
	struct i2c_client *client = kv7c3x->client;
	int ret = 0;

	mutex_lock(&kv7c3x->mutex);
	// Reduces any nonzero request to 1, so that the comparison with the flag is valid.
	on = !!on;
	if (on == kv7c3x->streaming)
		goto unlock_and_return;

	if (on) {
		ret = pm_runtime_get_sync(&client->dev);
		if (ret < 0) {
			// The get raises the usage count even when it fails, so it must be dropped here;
			// noidle avoids triggering another state change.
			pm_runtime_put_noidle(&client->dev);
			goto unlock_and_return;
		}

		/*
		 * The init list and the chip defaults differ from the controls'
		 * values, and the control framework skips unchanged values:
		 * write them all here, so the registers match the controls.
		 * The handler's lock is our mutex, already held.
		 */
		ret = __v4l2_ctrl_handler_setup(&kv7c3x->ctrl_handler);
		if (ret) {
			dev_err(&client->dev, "%s: applying the controls failed\n",
				sd->name);
			pm_runtime_put(&client->dev);
			goto unlock_and_return;
		}

		ret = __kv7c3x_start_stream(kv7c3x);
		if (ret) {
			dev_err(&client->dev,
				"%s: start stream failed while write regs\n",
				sd->name);
			/*
			 * Either write may have gone through and started the
			 * output: stop it, as the flag stays clear.
			 */
			if (__kv7c3x_stop_stream(kv7c3x))
				dev_err(&client->dev,
					"%s: stop after the failed start failed too\n",
					sd->name);
			pm_runtime_put(&client->dev);
			goto unlock_and_return;
		}
	} else {
		// Stream-off ends with the reference dropped and the flag clear, so the next start begins
		// from a balanced count.
		__kv7c3x_stop_stream(kv7c3x);
		pm_runtime_put(&client->dev);
	}

	// The failing paths jump past this line, so the flag keeps its old value for them.
	kv7c3x->streaming = on;

unlock_and_return:
	mutex_unlock(&kv7c3x->mutex);

	return ret;
}

// Brings the sensor up in a fixed order: power-down asserted, clock running, power-down released,
// with a wait after each step. Every error return comes before the clock is enabled, so a caller
// must not call power-off after a failure.
static int kv7c3x_power_on(struct kv7c3x *kv7c3x)
{
	struct device *dev = &kv7c3x->client->dev;
	int ret;

	if (!IS_ERR(kv7c3x->pwdn_gpio))
		gpiod_set_value_cansleep(kv7c3x->pwdn_gpio, 1);

	usleep_range(2000, 3000);

	// The rate is set and checked while this driver has not yet enabled the clock, so the sensor
	// never starts on another frequency.
	ret = clk_set_rate(kv7c3x->xvclk, KV7C3X_XVCLK_FREQ);
	if (ret < 0) {
		dev_err(dev, "Failed to set xvclk rate (24MHz)\n");
		return ret;
	}
	/* The mode's timing is derived from 24 MHz: another rate is refused. */
	if (clk_get_rate(kv7c3x->xvclk) != KV7C3X_XVCLK_FREQ) {
		dev_err(dev, "xvclk mismatched, modes are based on 24MHz\n");
		return -EINVAL;
	}

	ret = clk_prepare_enable(kv7c3x->xvclk);
	if (ret < 0) {
		dev_err(dev, "Failed to enable xvclk\n");
		return ret;
	}

	usleep_range(2000, 3000);

	// Released only now, when the clock has had at least 2 ms to run.
	if (!IS_ERR(kv7c3x->pwdn_gpio))
		gpiod_set_value_cansleep(kv7c3x->pwdn_gpio, 0);

	// Time to wake up before the first register access, which in probe is the identity check.
	usleep_range(12000, 16000);

	return 0;
}

// Asserts power-down while the clock still runs, then stops it. Clock enables are counted, so call
// this exactly once per successful power-on.
static void __kv7c3x_power_off(struct kv7c3x *kv7c3x)
{
	if (!IS_ERR(kv7c3x->pwdn_gpio))
		gpiod_set_value_cansleep(kv7c3x->pwdn_gpio, 1);
	clk_disable_unprepare(kv7c3x->xvclk);
}

/* The sensor stays powered while bound, so runtime PM has nothing to do. */
static int __maybe_unused kv7c3x_runtime_suspend(struct device *dev)
{
	return 0;
}

static int __maybe_unused kv7c3x_runtime_resume(struct device *dev)
{
	return 0;
}

// Gives the new file handle a valid try format, so that a get before any set returns the mode and
// not an unset format.
static int kv7c3x_open(struct v4l2_subdev *sd, struct v4l2_subdev_fh *fh)
{
	struct kv7c3x *kv7c3x = to_kv7c3x(sd);
	struct v4l2_mbus_framefmt *try_fmt =
		kv7c3x_state_format(sd, kv7c3x_fh_state(fh), 0);

	mutex_lock(&kv7c3x->mutex);
	kv7c3x_fill_fmt(&supported_modes[0], try_fmt);
	mutex_unlock(&kv7c3x->mutex);

	return 0;
}

// The macro expands to nothing in kernels without runtime PM, which is why the two callbacks are
// marked as possibly unused.
static const struct dev_pm_ops kv7c3x_pm_ops = {
	SET_RUNTIME_PM_OPS(kv7c3x_runtime_suspend, kv7c3x_runtime_resume, NULL)
};

static const struct v4l2_subdev_internal_ops kv7c3x_internal_ops = {
	.open = kv7c3x_open,
};

/* HAS_EVENTS on the node: control events through the control framework */
static const struct v4l2_subdev_core_ops kv7c3x_core_ops = {
	.ioctl = kv7c3x_ioctl,
	.subscribe_event = v4l2_ctrl_subdev_subscribe_event,
	.unsubscribe_event = v4l2_event_subdev_unsubscribe,
};

static const struct v4l2_subdev_video_ops kv7c3x_video_ops = {
	.s_stream = kv7c3x_s_stream,
	KV7C3X_VIDEO_FRAME_INTERVAL(kv7c3x_get_frame_interval)
};

// The frame interval callback is named here and in the video table through macros, because newer
// kernels look for it among the pad operations and older ones among the video operations.
static const struct v4l2_subdev_pad_ops kv7c3x_pad_ops = {
	.enum_mbus_code = kv7c3x_enum_mbus_code,
	.enum_frame_size = kv7c3x_enum_frame_sizes,
	.enum_frame_interval = kv7c3x_enum_frame_interval,
	.get_fmt = kv7c3x_get_fmt,
	.set_fmt = kv7c3x_set_fmt,
	.get_selection = kv7c3x_get_selection,
	KV7C3X_PAD_FRAME_INTERVAL(kv7c3x_get_frame_interval)
	.get_mbus_config = kv7c3x_g_mbus_config,
};

static const struct v4l2_subdev_ops kv7c3x_subdev_ops = {
	.core	= &kv7c3x_core_ops,
	.video	= &kv7c3x_video_ops,
	.pad	= &kv7c3x_pad_ops,
};

// Reads four properties, all of them required. The results are ORed, so the return value says
// whether something was missing, not which property or why.
static int kv7c3x_parse_of(struct kv7c3x *kv7c3x, struct device *dev)
{
	struct device_node *node = dev->of_node;
	int ret;

	ret = of_property_read_u32(node, KV7C3X_OF_MODULE_INDEX,
				   &kv7c3x->module_index);
	ret |= of_property_read_string(node, KV7C3X_OF_MODULE_FACING,
				       &kv7c3x->module_facing);
	ret |= of_property_read_string(node, KV7C3X_OF_MODULE_NAME,
				       &kv7c3x->module_name);
	ret |= of_property_read_string(node, KV7C3X_OF_LENS_NAME,
				       &kv7c3x->len_name);

	return ret;
}

/*
 * The endpoint must describe the mode's bus: one data lane and the mode's
 * link frequency among those listed.
 */
static int kv7c3x_check_hwcfg(struct device *dev)
{
	// Presetting the bus type makes the parser refuse an endpoint of another type.
	struct v4l2_fwnode_endpoint ep_cfg = {
		.bus_type = V4L2_MBUS_CSI2_DPHY,
	};
	struct fwnode_handle *endpoint;
	unsigned int i;
	int ret;

	endpoint = fwnode_graph_get_next_endpoint(dev_fwnode(dev), NULL);
	if (!endpoint) {
		dev_err(dev, "endpoint node not found\n");
		return -EINVAL;
	}

	// This variant allocates the list of link frequencies, so every path after a successful parse
	// has to reach the free at the end.
	ret = v4l2_fwnode_endpoint_alloc_parse(endpoint, &ep_cfg);
	// The parsed data does not depend on the node, so its reference can go at once, whether or not
	// parsing worked.
	fwnode_handle_put(endpoint);
	if (ret) {
		dev_err(dev, "could not parse endpoint (%d)\n", ret);
		return -EINVAL;
	}

	if (ep_cfg.bus.mipi_csi2.num_data_lanes != 1) {
		dev_err(dev, "only 1 data lane is supported, the endpoint has %u\n",
			ep_cfg.bus.mipi_csi2.num_data_lanes);
		ret = -EINVAL;
		goto out;
	}

	for (i = 0; i < ep_cfg.nr_of_link_frequencies; i++)
		if (ep_cfg.link_frequencies[i] == KV7C3X_LINK_FREQ)
			break;
	// The index reaches the count only if no entry matched, so an endpoint without any listed
	// frequency is refused too.
	if (i == ep_cfg.nr_of_link_frequencies) {
		dev_err(dev, "link-frequencies lacks %u Hz\n", KV7C3X_LINK_FREQ);
		ret = -EINVAL;
	}

out:
	v4l2_fwnode_endpoint_free(&ep_cfg);

	return ret;
}

// Acquires resources in dependency order and unwinds them in reverse through the labels. Managed
// memory, clock and GPIO are released by the driver core and need no label.
static int kv7c3x_probe(struct i2c_client *client)
{
	struct device *dev = &client->dev;
	struct kv7c3x *kv7c3x;
	struct v4l2_subdev *sd;
	const char *facing;
	int ret;

	// Splits the packed version into its bytes: 0x000101 prints as 00.01.01.
	dev_dbg(dev, "driver version: %02x.%02x.%02x",
		DRIVER_VERSION >> 16,
		(DRIVER_VERSION & 0xff00) >> 8,
		DRIVER_VERSION & 0x00ff);

	kv7c3x = devm_kzalloc(dev, sizeof(*kv7c3x), GFP_KERNEL);
	if (!kv7c3x)
		return -ENOMEM;

	if (kv7c3x_parse_of(kv7c3x, dev)) {
		dev_err(dev, "could not get module information!\n");
		return -EINVAL;
	}

	kv7c3x->client = client;
	kv7c3x->cur_mode = &supported_modes[0];

	/* A provider that probes later defers us; the core retries then. */
	kv7c3x->xvclk = devm_clk_get(dev, "xvclk");
	if (PTR_ERR(kv7c3x->xvclk) == -EPROBE_DEFER)
		return -EPROBE_DEFER;
	if (IS_ERR(kv7c3x->xvclk)) {
		dev_err(dev, "Failed to get xvclk\n");
		return -EINVAL;
	}

	/* Only an absent line is optional; one that cannot be had fails. */
	kv7c3x->pwdn_gpio = devm_gpiod_get(dev, "pwdn", GPIOD_OUT_HIGH);
	ret = PTR_ERR_OR_ZERO(kv7c3x->pwdn_gpio);
	if (ret == -ENOENT) {
		dev_warn(dev, "Failed to get pwdn-gpios\n");
	} else if (ret == -EPROBE_DEFER) {
		return ret;
	} else if (ret) {
		dev_err(dev, "Failed to get pwdn-gpios (%d)\n", ret);
		return ret;
	}

	// Done before anything needs unwinding, so it can simply return.
	ret = kv7c3x_check_hwcfg(dev);
	if (ret)
		return ret;

	// Must come before the controls, whose handler takes this mutex as its lock.
	mutex_init(&kv7c3x->mutex);

	sd = &kv7c3x->subdev;
	// Also stores the sub-device as the client's data, from which remove finds the driver's
	// structure.
	v4l2_i2c_subdev_init(sd, client, &kv7c3x_subdev_ops);

	ret = kv7c3x_initialize_controls(kv7c3x);
	if (ret)
		goto err_destroy_mutex;

	ret = kv7c3x_power_on(kv7c3x);
	if (ret)
		goto err_free_handler;

	ret = kv7c3x_check_sensor_id(kv7c3x, client);
	if (ret)
		goto err_power_off;

	sd->internal_ops = &kv7c3x_internal_ops;
	sd->flags |= V4L2_SUBDEV_FL_HAS_DEVNODE | V4L2_SUBDEV_FL_HAS_EVENTS;
	kv7c3x->pad.flags = MEDIA_PAD_FL_SOURCE;
	sd->entity.function = MEDIA_ENT_F_CAM_SENSOR;
	ret = media_entity_pads_init(&sd->entity, 1, &kv7c3x->pad);
	if (ret < 0)
		goto err_power_off;

	// Any facing other than "back" counts as front.
	facing = strcmp(kv7c3x->module_facing, "back") == 0 ? "b" : "f";

	// With index 0 and facing "back" the name starts with m00_b_kv7c3x, followed by the device
	// name.
	snprintf(sd->name, sizeof(sd->name), "m%02u_%s_%s %s",
		 kv7c3x->module_index, facing, KV7C3X_NAME, dev_name(sd->dev));

	ret = kv7c3x_write_array(client, kv7c3x_global_regs);
	if (ret) {
		dev_err(dev, "kv7c3x_write_array\n");
		goto err_entity_cleanup;
	}

	/* A short test stream settles the sensor; its result does not matter. */
	__kv7c3x_start_stream(kv7c3x);
	usleep_range(500000, 501000);
	__kv7c3x_stop_stream(kv7c3x);

	// The sensor is already powered, so the status is corrected to active before runtime PM is
	// enabled. The idle call then lets the unused device go to suspended.
	pm_runtime_set_active(dev);
	pm_runtime_enable(dev);
	pm_runtime_idle(dev);

	/*
	 * Last: once registered, the bridge may stream and set controls at
	 * once, so the sensor must be ready before.
	 */
	ret = v4l2_async_register_subdev_sensor(sd);
	if (ret) {
		dev_err(dev, "v4l2 async register subdev failed\n");
		goto err_disable_pm;
	}

	return 0;

err_disable_pm:
	pm_runtime_disable(dev);
	pm_runtime_set_suspended(dev);
err_entity_cleanup:
	media_entity_cleanup(&sd->entity);
err_power_off:
	__kv7c3x_power_off(kv7c3x);
err_free_handler:
	v4l2_ctrl_handler_free(&kv7c3x->ctrl_handler);
err_destroy_mutex:
	mutex_destroy(&kv7c3x->mutex);

	return ret;
}

/* The probe's unwinding, in the same order. */
static void kv7c3x_remove(struct i2c_client *client)
{
	struct v4l2_subdev *sd = i2c_get_clientdata(client);
	struct kv7c3x *kv7c3x = to_kv7c3x(sd);

	// Comes first, so that the sub-device is withdrawn from the bridge before its parts are taken
	// down.
	v4l2_async_unregister_subdev(sd);

	/*
	 * Unbound while streaming: the stream's runtime reference is still
	 * held and no stream-off will come to drop it.
	 */
	if (kv7c3x->streaming) {
		pm_runtime_put_noidle(&client->dev);
		kv7c3x->streaming = false;
	}

	/*
	 * The sensor is powered for as long as it is bound, whatever the
	 * runtime status says: the runtime callbacks do nothing, and the
	 * driver core idles the device (status suspended) before remove.
	 */
	pm_runtime_disable(&client->dev);
	pm_runtime_set_suspended(&client->dev);
	media_entity_cleanup(&sd->entity);
	// Needs no check of the power state: a bound device has had exactly one successful power-on.
	__kv7c3x_power_off(kv7c3x);
	// The handler goes before the mutex, because it uses that mutex as its lock.
	v4l2_ctrl_handler_free(&kv7c3x->ctrl_handler);
	mutex_destroy(&kv7c3x->mutex);
}

KV7C3X_DEFINE_I2C_REMOVE(kv7c3x_remove)

static const struct of_device_id kv7c3x_of_match[] = {
	{ .compatible = "byd,kv7c3x" },
	{},
};
// Exports the compatible strings as module aliases, so that the module can be loaded automatically
// when a matching node appears.
MODULE_DEVICE_TABLE(of, kv7c3x_of_match);

static const struct i2c_device_id kv7c3x_match_id[] = {
	{ "byd,kv7c3x", 0 },
	{ },
};
MODULE_DEVICE_TABLE(i2c, kv7c3x_match_id);

static struct i2c_driver kv7c3x_i2c_driver = {
	.driver = {
		.name = KV7C3X_NAME,
		.pm = &kv7c3x_pm_ops,
		.of_match_table = kv7c3x_of_match,
	},
	KV7C3X_I2C_PROBE(kv7c3x_probe),
	KV7C3X_I2C_REMOVE(kv7c3x_remove),
	.id_table	= kv7c3x_match_id,
};

// Generates the module's init and exit functions, which just register and unregister this driver.
module_i2c_driver(kv7c3x_i2c_driver);

MODULE_AUTHOR("visiond camera developers");
MODULE_DESCRIPTION("BYD kv7c3x sensor driver");
MODULE_LICENSE("GPL");
