// SPDX-License-Identifier: MIT
// Device-tree properties of the sensor's node.
#include "sim.h"

#include <linux/of.h>

#include <cerrno>

using sim::world;

// The stand-in's one node is the board description itself.
static const sim::Board* node_board(const struct device_node* np)
{
    return np == reinterpret_cast<const struct device_node*>(&world().board) ? &world().board
                                                                             : nullptr;
}

template <typename Map>
static const typename Map::mapped_type* find_property(const Map& props, const char* name)
{
    auto it = props.find(name);
    return it == props.end() ? nullptr : &it->second;
}

static void record_read(const char* kind, const char* propname, bool found)
{
    sim::record(std::string("of ") + kind + " " + propname + (found ? "" : " -> -22"));
}

extern "C" int of_property_read_u32(const struct device_node* np, const char* propname,
                                    u32* out_value)
{
    std::lock_guard<std::mutex> lock(world().mu);
    const sim::Board* b = node_board(np);
    const uint32_t* value = b ? find_property(b->u32_props, propname) : nullptr;
    record_read("u32", propname, value != nullptr);
    if (!value)
        return -EINVAL;
    *out_value = *value;
    return 0;
}

extern "C" int of_property_read_string(const struct device_node* np, const char* propname,
                                       const char** out_string)
{
    std::lock_guard<std::mutex> lock(world().mu);
    const sim::Board* b = node_board(np);
    const std::string* value = b ? find_property(b->string_props, propname) : nullptr;
    record_read("string", propname, value != nullptr);
    if (!value)
        return -EINVAL;
    *out_string = value->c_str();
    return 0;
}
