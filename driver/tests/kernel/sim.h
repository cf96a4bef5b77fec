// SPDX-License-Identifier: MIT
// The simulated kernel and board behind the stand-in headers: what the
// device tree and the hardware look like, and what the driver did to them.
#pragma once

#include <linux/clk.h>
#include <linux/device.h>
#include <linux/i2c.h>
#include <linux/module.h>
#include <media/v4l2-ctrls.h>
#include <media/v4l2-event.h>
#include <media/v4l2-subdev.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// The board before a probe: device-tree node, clock, GPIO, sensor and the
// kernel services that can be made to fail.
struct Board {
    std::string compatible = "byd,kv7c3x";
    std::map<std::string, uint32_t> u32_props = {{"rockchip,camera-module-index", 0}};
    std::map<std::string, std::string> string_props = {
        {"rockchip,camera-module-facing", "back"},
        {"rockchip,camera-module-name", "CMK-OT2115-PC1"},
        {"rockchip,camera-module-lens-name", "30IRC-F16"},
    };
    int adapter_nr = 4;
    uint16_t addr = 0x30;
    uint16_t client_flags = 0;

    uint8_t chip_id_h = 0x20;
    uint8_t chip_id_l = 0xa1;

    // The node's one port endpoint: its data lanes and link frequencies
    // (empty: the property is absent); a parse error fails the parse.
    bool has_endpoint = true;
    std::vector<uint32_t> data_lanes = {1};
    std::vector<uint64_t> link_frequencies = {120000000};
    int endpoint_parse_error = 0;

    bool has_xvclk = true;
    bool has_pwdn = true;
    // What a look-up of a missing clock or line returns (a provider that
    // has not probed yet: -EPROBE_DEFER).
    int xvclk_lookup_error = -ENOENT;
    int pwdn_lookup_error = -ENOENT;
    unsigned long clk_actual_rate = 0;  // 0: the clock runs at the rate asked
    int clk_set_rate_error = 0;
    int clk_prepare_error = 0;
    int clk_enable_error = 0;

    bool alloc_fails = false;
    int ctrl_handler_init_error = 0;
    uint32_t ctrl_fail_id = 0;  // creating this control fails with -ENOMEM
    int entity_init_error = 0;
    int async_register_error = 0;
    int pm_resume_error = 0;  // the PM core fails runtime resumes
};

struct LogLine {
    int level;  // LOGLEVEL_ERR, LOGLEVEL_WARNING, LOGLEVEL_INFO
    std::string device;
    std::string text;  // without the final newline
};

struct I2cMsg {
    uint16_t addr;
    uint16_t flags;
    uint16_t len;
    std::vector<uint8_t> data;  // bytes written, or bytes read back
};

// Decides the fate of one transfer: nothing lets it through, a negative
// error fails it, a count of 0 or more completes only that many messages.
using I2cFault = std::function<std::optional<int>(const std::vector<I2cMsg>& msgs)>;

// Fails the transfers that write `value` to `reg` (any value when value < 0).
I2cFault fail_write(uint8_t reg, int error, int value = -1);
// Fails the transfers that read `reg`.
I2cFault fail_read(uint8_t reg, int error);
// Fails the n-th register write (1-based) counted from now.
I2cFault fail_nth_write(int n, int error);

struct World {
    Board board;

    std::mutex mu;  // guards everything below that the driver's calls touch
    std::vector<std::string> trace;
    std::vector<LogLine> log;
    std::array<uint8_t, 256> regs{};
    std::vector<std::pair<uint8_t, uint8_t>> writes;
    std::vector<std::vector<I2cMsg>> transfers;
    I2cFault i2c_fault;
    int warnings = 0;
    int lock_errors = 0;

    struct i2c_adapter adapter {};
    struct i2c_client client {};
    std::string client_name;

    i2c_driver* driver = nullptr;
    bool bound = false;
    int probe_result = 0;
    v4l2_subdev* registered = nullptr;
    std::vector<void*> devres;

    unsigned long clk_rate = 0;
    int clk_prepared = 0;
    int clk_enabled = 0;
    bool gpio_requested = false;
    int gpio_value = -1;

    int pm_usage = 0;
    int pm_disable_depth = 1;
    bool pm_suspended = true;

    int live_handlers = 0;
    int live_subscriptions = 0;
    int live_entities = 0;       // pads initialised, not cleaned up
    int endpoint_refs = 0;       // endpoint references not put
    int live_endpoint_parses = 0;  // parsed endpoints not freed
};

World& world();

// Lays out a fresh board; nothing is loaded or bound.
void reset(const Board& board = Board());
// Loads the module (its init binds the sensor, as the driver core does).
int load_module();
// Unloads the module (unbinding the sensor first when bound).
void unload_module();
bool module_loaded();

// Driver-core binding of the board's sensor to the loaded driver.
int bind();
void unbind();

v4l2_subdev* subdev();
v4l2_ctrl_handler* ctrl_handler();
// The handler's controls in the order they were created.
std::vector<v4l2_ctrl*> controls();
// Sets a control through the control framework, as a user would.
int set_control(uint32_t id, int32_t value);

// A sub-device node's file handle, as its open sets it up: the events
// reach the sub-device's control handler. close_fh drops its subscriptions.
void open_fh(v4l2_subdev_fh* fh, v4l2_subdev* sd);
void close_fh(v4l2_subdev_fh* fh);
// VIDIOC_DQEVENT without blocking: the oldest event, or -ENOENT.
int dequeue_event(v4l2_fh* fh, v4l2_event* event);

// Snapshots, taken under the world's lock.
std::vector<std::string> trace();
std::vector<LogLine> log();
std::vector<std::pair<uint8_t, uint8_t>> writes();
void clear_records();
void set_i2c_fault(I2cFault fault);

// For the stand-in's own files: record() expects the world's lock held.
void record(const std::string& event);
void release_device_resources();
void pm_request_idle(struct device* dev);
std::string hex2(unsigned v);
// The control framework's side of control events; the caller holds the
// control's handler lock.
void send_ctrl_event(v4l2_ctrl* ctrl, u32 changes);
// A freed control leaves its subscriptions on their file handles.
void drop_ctrl_subscriptions(v4l2_ctrl* ctrl);

}  // namespace sim
