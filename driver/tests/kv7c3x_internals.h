// SPDX-License-Identifier: MIT
/* The driver's file-local functions and tables, reachable from the tests. */
#ifndef KV7C3X_INTERNALS_H
#define KV7C3X_INTERNALS_H

#include <linux/i2c.h>
#include <linux/mutex.h>
#include <media/v4l2-ctrls.h>
#include <media/v4l2-subdev.h>

STANDIN_BEGIN_DECLS

int kvt_write_reg(struct i2c_client *client, u8 reg, u8 val);
int kvt_read_reg(struct i2c_client *client, u8 reg, u8 *val);
/* pairs: (register, value) entries as the driver's register lists hold them */
int kvt_write_array(struct i2c_client *client, const u8 (*pairs)[2]);
int kvt_write_global_regs(struct i2c_client *client);
int kvt_write_mode_regs(struct i2c_client *client);
int kvt_check_sensor_id(struct i2c_client *client);

int kvt_start_stream(struct v4l2_subdev *sd);
int kvt_stop_stream(struct v4l2_subdev *sd);
int kvt_set_ctrl(struct v4l2_ctrl *ctrl);

struct mutex *kvt_mutex(struct v4l2_subdev *sd);
bool kvt_streaming(struct v4l2_subdev *sd);
const struct i2c_driver *kvt_i2c_driver(void);

STANDIN_END_DECLS

#endif
