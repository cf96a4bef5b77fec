// SPDX-License-Identifier: GPL-2.0
/* The driver, compiled unchanged, with its file-local parts made callable. */
#include "../kv7c3x.c"

#include "kv7c3x_internals.h"

int kvt_write_reg(struct i2c_client *client, u8 reg, u8 val)
{
	return kv7c3x_write_reg(client, reg, val);
}

int kvt_read_reg(struct i2c_client *client, u8 reg, u8 *val)
{
	return kv7c3x_read_reg(client, reg, val);
}

int kvt_write_array(struct i2c_client *client, const u8 (*pairs)[2])
{
	// The cast below reads byte pairs as struct regval, which only works while that struct is
	// exactly two bytes; otherwise the build stops.
	BUILD_BUG_ON(sizeof(struct regval) != 2);
	return kv7c3x_write_array(client, (const struct regval *)pairs);
}

int kvt_write_global_regs(struct i2c_client *client)
{
	return kv7c3x_write_array(client, kv7c3x_global_regs);
}

int kvt_write_mode_regs(struct i2c_client *client)
{
	// Writes the register list of the first mode in the table.
	return kv7c3x_write_array(client, supported_modes[0].reg_list);
}

int kvt_check_sensor_id(struct i2c_client *client)
{
	// A zeroed struct with only the client set is enough here, so the ID check can run without a
	// probe.
	struct kv7c3x kv7c3x;

	memset(&kv7c3x, 0, sizeof(kv7c3x));
	kv7c3x.client = client;
	return kv7c3x_check_sensor_id(&kv7c3x, client);
}

int kvt_start_stream(struct v4l2_subdev *sd)
{
	// Takes no lock around the driver's function, and neither does kvt_stop_stream.
	return __kv7c3x_start_stream(to_kv7c3x(sd));
}

int kvt_stop_stream(struct v4l2_subdev *sd)
{
	return __kv7c3x_stop_stream(to_kv7c3x(sd));
}

int kvt_set_ctrl(struct v4l2_ctrl *ctrl)
{
	return kv7c3x_set_ctrl(ctrl);
}

struct mutex *kvt_mutex(struct v4l2_subdev *sd)
{
	// The mutex sits inside the driver's own struct, so the pointer is valid only as long as that
	// struct.
	return &to_kv7c3x(sd)->mutex;
}

bool kvt_streaming(struct v4l2_subdev *sd)
{
	bool streaming;

	// Reads the flag under the driver's mutex, so a caller already holding kvt_mutex() must not
	// call this.
	mutex_lock(&to_kv7c3x(sd)->mutex);
	streaming = to_kv7c3x(sd)->streaming;
	mutex_unlock(&to_kv7c3x(sd)->mutex);

	return streaming;
}

const struct i2c_driver *kvt_i2c_driver(void)
{
	return &kv7c3x_i2c_driver;
}
