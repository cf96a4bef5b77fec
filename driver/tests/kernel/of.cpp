// Device-tree properties of the sensor's node.
#include "sim.h"

#include <linux/of.h>

#include <cerrno>

using sim::world;

static const sim::Board* node_board(const struct device_node* np)
{
    return np == reinterpret_cast<const struct device_node*>(&world().board) ? &world().board
                                                                             : nullptr;
}

extern "C" int of_property_read_u32(const struct device_node* np, const char* propname,
                                    u32* out_value)
{
    std::lock_guard<std::mutex> lock(world().mu);
    const sim::Board* b = node_board(np);
    auto it = b ? b->u32_props.find(propname) : decltype(b->u32_props.end()){};
    bool found = b && it != b->u32_props.end();
    sim::record(std::string("of u32 ") + propname + (found ? "" : " -> -22"));
    if (!found)
        return -EINVAL;
    *out_value = it->second;
    return 0;
}

extern "C" int of_property_read_string(const struct device_node* np, const char* propname,
                                       const char** out_string)
{
    std::lock_guard<std::mutex> lock(world().mu);
    const sim::Board* b = node_board(np);
    auto it = b ? b->string_props.find(propname) : decltype(b->string_props.end()){};
    bool found = b && it != b->string_props.end();
    sim::record(std::string("of string ") + propname + (found ? "" : " -> -22"));
    if (!found)
        return -EINVAL;
    *out_string = it->second.c_str();
    return 0;
}
