// SPDX-License-Identifier: MIT
// Sub-device set-up, media entity pads and asynchronous registration.
#include "sim.h"

#include <media/media-entity.h>
#include <media/v4l2-async.h>

#include <cerrno>
#include <cstring>

using sim::world;

extern "C" void v4l2_i2c_subdev_init(struct v4l2_subdev* sd, struct i2c_client* client,
                                     const struct v4l2_subdev_ops* ops)
{
    // As v4l2_subdev_init and v4l2_i2c_subdev_init of the kernel.
    sd->ops = ops;
    // Assigned rather than OR-ed, so flags set before this call are lost.
    sd->flags = V4L2_SUBDEV_FL_IS_I2C;
    sd->name[0] = '\0';
    sd->dev_priv = client;
    sd->host_priv = nullptr;
    // Shares the buffer, so the name formatted below also becomes the entity's name.
    sd->entity.name = sd->name;
    sd->entity.function = MEDIA_ENT_F_V4L2_SUBDEV_UNKNOWN;
    sd->owner = client->dev.driver ? client->dev.driver->owner : nullptr;
    sd->dev = &client->dev;
    i2c_set_clientdata(client, sd);
    // A driver named "x" on adapter 4 at address 0x30 gives "x 4-0030"; longer names are cut to 31
    // characters plus the terminator.
    snprintf(sd->name, sizeof(sd->name), "%s %d-%04x",
             client->dev.driver ? client->dev.driver->name : "?", client->adapter->nr,
             client->addr);

    // Taken only for the trace; the fields above are written without it.
    std::lock_guard<std::mutex> lock(world().mu);
    sim::record("subdev init");
}

extern "C" int media_entity_pads_init(struct media_entity* entity, u16 num_pads,
                                      struct media_pad* pads)
{
    sim::World& w = world();
    std::lock_guard<std::mutex> lock(w.mu);
    int ret = w.board.entity_init_error;
    sim::record("entity init pads=" + std::to_string(num_pads) +
                (ret ? " -> " + std::to_string(ret) : ""));
    // A configured failure leaves the entity and pads untouched and uncounted, so a cleanup after
    // it would not be matched by this call.
    if (ret)
        return ret;
    w.live_entities++;
    entity->num_pads = num_pads;
    entity->pads = pads;
    // The array stays the caller's and must live as long as the entity; each pad gets its own
    // index and a link back.
    for (u16 i = 0; i < num_pads; i++) {
        pads[i].entity = entity;
        pads[i].index = i;
    }
    return 0;
}

extern "C" void media_entity_cleanup(struct media_entity* entity)
{
    (void)entity;
    sim::World& w = world();
    std::lock_guard<std::mutex> lock(w.mu);
    sim::record("entity cleanup");
    // Keeps the count from going negative. Only the number of cleanups is matched, not which
    // entity they are for.
    if (w.live_entities == 0) {
        w.warnings++;  // a cleanup without a pads init
        return;
    }
    w.live_entities--;
}

extern "C" int v4l2_async_register_subdev_sensor_common(struct v4l2_subdev* sd)
{
    sim::World& w = world();
    std::lock_guard<std::mutex> lock(w.mu);
    int ret = w.board.async_register_error;
    // The trace includes the name, so v4l2_i2c_subdev_init has to have filled it in before
    // registration.
    sim::record(std::string("async register ") + sd->name +
                (ret ? " -> " + std::to_string(ret) : ""));
    // There is a single slot: a later successful registration replaces the earlier one, while a
    // failed one changes nothing.
    if (!ret)
        w.registered = sd;
    return ret;
}

extern "C" void v4l2_async_unregister_subdev(struct v4l2_subdev* sd)
{
    sim::World& w = world();
    std::lock_guard<std::mutex> lock(w.mu);
    sim::record("async unregister");
    // Compares pointers, so a second unregister, or one after a failed first registration, finds
    // null and warns.
    if (w.registered != sd) {
        w.warnings++;  // never registered
        return;
    }
    w.registered = nullptr;
}
