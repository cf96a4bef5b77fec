// SPDX-License-Identifier: MIT
// The I2C bus with the sensor's register file on it, and the I2C driver
// core: registration, binding and unbinding of the board's one client.
#include "sim.h"

#include <linux/pm_runtime.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace sim {

static std::string describe(const std::vector<I2cMsg>& msgs)
{
    // A register write is [reg, value]; a read is [reg] then one byte back.
    if (msgs.size() == 1 && !(msgs[0].flags & I2C_M_RD) && msgs[0].data.size() == 2)
        return "i2c write " + hex2(msgs[0].data[0]) + "=" + hex2(msgs[0].data[1]);
    if (msgs.size() == 2 && !msgs[0].data.empty() && (msgs[1].flags & I2C_M_RD))
        return "i2c read " + hex2(msgs[0].data[0]);
    return "i2c transfer of " + std::to_string(msgs.size()) + " messages";
}

// Runs the messages against the register file: a write sets the register
// pointer with its first byte and writes the rest; a read reads from it.
static void run_messages(World& w, struct i2c_msg* msgs, int count, std::vector<I2cMsg>& seen)
{
    uint8_t pointer = 0;
    for (int i = 0; i < count; i++) {
        struct i2c_msg& m = msgs[i];
        if (m.flags & I2C_M_RD) {
            for (int b = 0; b < m.len; b++)
                m.buf[b] = w.regs[pointer++];
            seen[i].data.assign(m.buf, m.buf + m.len);
            continue;
        }
        if (m.len == 0)
            continue;
        pointer = m.buf[0];
        for (int b = 1; b < m.len; b++) {
            w.writes.emplace_back(pointer, m.buf[b]);
            w.regs[pointer++] = m.buf[b];
        }
    }
}

I2cFault fail_write(uint8_t reg, int error, int value)
{
    return [=](const std::vector<I2cMsg>& msgs) -> std::optional<int> {
        bool hit = msgs.size() == 1 && !(msgs[0].flags & I2C_M_RD) && msgs[0].data.size() == 2 &&
                   msgs[0].data[0] == reg && (value < 0 || msgs[0].data[1] == value);
        return hit ? std::optional<int>(error) : std::nullopt;
    };
}

I2cFault fail_read(uint8_t reg, int error)
{
    return [=](const std::vector<I2cMsg>& msgs) -> std::optional<int> {
        bool hit = msgs.size() == 2 && (msgs[1].flags & I2C_M_RD) && !msgs[0].data.empty() &&
                   msgs[0].data[0] == reg;
        return hit ? std::optional<int>(error) : std::nullopt;
    };
}

I2cFault fail_nth_write(int n, int error)
{
    auto count = std::make_shared<int>(0);
    return [=](const std::vector<I2cMsg>& msgs) -> std::optional<int> {
        if (msgs.size() != 1 || (msgs[0].flags & I2C_M_RD))
            return std::nullopt;
        return ++*count == n ? std::optional<int>(error) : std::nullopt;
    };
}

static const struct i2c_device_id* match_id(const struct i2c_device_id* id, const char* name)
{
    for (; id && id->name[0]; id++)
        if (strcmp(id->name, name) == 0)
            return id;
    return nullptr;
}

static bool of_matches(const struct of_device_id* table, const std::string& compatible)
{
    for (; table && (table->compatible[0] || table->name[0]); table++)
        if (compatible == table->compatible)
            return true;
    return false;
}

int bind()
{
    World& w = world();
    if (!w.driver || w.bound)
        return -ENODEV;
    if (!of_matches(w.driver->driver.of_match_table, w.board.compatible) &&
        !match_id(w.driver->id_table, w.client.name))
        return -ENODEV;

    w.client.dev.driver = &w.driver->driver;
    // As i2c_device_probe of 5.10: probe_new when the driver has it.
    int ret = w.driver->probe_new
                  ? w.driver->probe_new(&w.client)
                  : w.driver->probe(&w.client, match_id(w.driver->id_table, w.client.name));
    w.probe_result = ret;
    if (ret) {
        w.client.dev.driver = nullptr;
        dev_set_drvdata(&w.client.dev, nullptr);
        release_device_resources();
        return ret;
    }
    w.bound = true;
    pm_request_idle(&w.client.dev);
    return 0;
}

// As the driver core (__device_release_driver in 5.10 and 6.1): the device
// is resumed while the core detaches it, and its reference is dropped again
// (idling it) before the driver's remove runs; then the devres go.
void unbind()
{
    World& w = world();
    if (!w.bound)
        return;
    pm_runtime_get_sync(&w.client.dev);
    pm_runtime_put_sync(&w.client.dev);
    w.driver->remove(&w.client);
    w.bound = false;
    w.client.dev.driver = nullptr;
    dev_set_drvdata(&w.client.dev, nullptr);
    release_device_resources();
}

int load_module()
{
    return standin_module_init();
}

void unload_module()
{
    standin_module_exit();
}

bool module_loaded()
{
    return world().driver != nullptr;
}

v4l2_subdev* subdev()
{
    return static_cast<v4l2_subdev*>(dev_get_drvdata(&world().client.dev));
}

}  // namespace sim

using sim::world;

extern "C" int i2c_transfer(struct i2c_adapter* adap, struct i2c_msg* msgs, int num)
{
    sim::World& w = world();
    std::lock_guard<std::mutex> lock(w.mu);
    std::vector<sim::I2cMsg> seen;
    for (int i = 0; i < num; i++) {
        sim::I2cMsg m{msgs[i].addr, msgs[i].flags, msgs[i].len, {}};
        if (!(msgs[i].flags & I2C_M_RD))
            m.data.assign(msgs[i].buf, msgs[i].buf + msgs[i].len);
        seen.push_back(m);
    }
    std::string what = sim::describe(seen);

    std::optional<int> fate;
    if (adap != &w.adapter)
        fate = -ENODEV;
    else if (w.i2c_fault)
        fate = w.i2c_fault(seen);

    int result = fate ? (*fate > num ? num : *fate) : num;
    sim::run_messages(w, msgs, result < 0 ? 0 : result, seen);
    w.transfers.push_back(seen);
    sim::record(result == num ? what : what + " -> " + std::to_string(result));
    return result;
}

// Registering binds the board's sensor when it matches, as driver_attach does.
extern "C" int i2c_register_driver(struct module* owner, struct i2c_driver* driver)
{
    sim::World& w = world();
    driver->driver.owner = owner;
    {
        std::lock_guard<std::mutex> lock(w.mu);
        sim::record(std::string("i2c add driver ") + driver->driver.name);
    }
    w.driver = driver;
    sim::bind();
    return 0;
}

extern "C" void i2c_del_driver(struct i2c_driver* driver)
{
    sim::World& w = world();
    if (w.driver != driver)
        return;
    sim::unbind();
    {
        std::lock_guard<std::mutex> lock(w.mu);
        sim::record(std::string("i2c del driver ") + driver->driver.name);
    }
    w.driver = nullptr;
}
