// SPDX-License-Identifier: MIT
// Device-tree properties of the sensor's node.
#include "sim.h"

#include <linux/of.h>
#include <linux/property.h>
#include <media/v4l2-fwnode.h>

#include <cerrno>
#include <cstdlib>

using sim::world;

// The stand-in's one node is the board description itself.
static const sim::Board* node_board(const struct device_node* np)
{
    // Only the address is compared; the node pointer is never dereferenced as a device_node. A
    // null or foreign node gives null, which the property readers turn into -EINVAL.
    return np == reinterpret_cast<const struct device_node*>(&world().board) ? &world().board
                                                                             : nullptr;
}

// Works for both the integer and the string map. The result points into the map, so it is good
// only as long as that entry exists.
template <typename Map>
static const typename Map::mapped_type* find_property(const Map& props, const char* name)
{
    auto it = props.find(name);
    return it == props.end() ? nullptr : &it->second;
}

// The caller must hold the world's lock, as sim::record expects. The -22 in the text is -EINVAL,
// the value both readers return for a missing property.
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
    // On failure *out_value stays untouched, so a default the caller stored beforehand survives.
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
    // The caller gets a pointer into the board's own string, not a copy; it dangles once that
    // string is changed or the board replaced.
    if (!value)
        return -EINVAL;
    *out_string = value->c_str();
    return 0;
}

// The graph: the device's node has one port with one endpoint (when the board
// says so); the endpoint's handle is the board's data-lane list.
static struct fwnode_handle* endpoint_handle()
{
    // The address of data_lanes serves as an opaque token. It differs from the board's address,
    // which stands for the node itself, so the two kinds of handle cannot be confused.
    return reinterpret_cast<struct fwnode_handle*>(&world().board.data_lanes);
}

extern "C" struct fwnode_handle* dev_fwnode(struct device* dev)
{
    // This is the same address node_board accepts, and the one fwnode_graph_get_next_endpoint
    // takes as the start of the graph.
    return dev == &world().client.dev ? reinterpret_cast<struct fwnode_handle*>(&world().board)
                                      : nullptr;
}

extern "C" void fwnode_handle_put(struct fwnode_handle* fwnode)
{
    std::lock_guard<std::mutex> lock(world().mu);
    if (!fwnode)
        return;
    sim::record("fwnode put");
    // Only endpoint handles are counted. Putting the node handle from dev_fwnode, or putting an
    // endpoint once too often, raises a warning and leaves the count at zero or above.
    if (fwnode != endpoint_handle() || world().endpoint_refs == 0) {
        world().warnings++;  // a reference never taken
        return;
    }
    world().endpoint_refs--;
}

extern "C" struct fwnode_handle* fwnode_graph_get_next_endpoint(const struct fwnode_handle* fwnode,
                                                                 struct fwnode_handle* prev)
{
    // This must come before the lock is taken: fwnode_handle_put locks the same non-recursive
    // mutex and would deadlock. As in the kernel, the walk consumes the reference to prev.
    if (prev)
        fwnode_handle_put(prev);
    std::lock_guard<std::mutex> lock(world().mu);
    sim::World& w = world();
    // There is one endpoint at most, so a non-null prev ends the walk.
    bool found = !prev && fwnode == reinterpret_cast<const struct fwnode_handle*>(&w.board) &&
                 w.board.has_endpoint;
    sim::record(std::string("fwnode next endpoint") + (found ? "" : " -> none"));
    if (!found)
        return nullptr;
    // The reference now belongs to the caller, who gives it back with fwnode_handle_put or by
    // passing the handle as prev.
    w.endpoint_refs++;
    return endpoint_handle();
}

// As v4l2_fwnode_endpoint_alloc_parse for a CSI-2 D-PHY bus asked by the
// caller: data-lanes fill the lane list (absent: none), link-frequencies
// are allocated for the caller to free.
extern "C" int v4l2_fwnode_endpoint_alloc_parse(struct fwnode_handle* fwnode,
                                                struct v4l2_fwnode_endpoint* vep)
{
    std::lock_guard<std::mutex> lock(world().mu);
    sim::World& w = world();
    // A wrong handle takes precedence over the board's configured error, and the bus type is
    // checked only if neither applies.
    int err = fwnode != endpoint_handle() ? -EINVAL : w.board.endpoint_parse_error;
    if (!err && vep->bus_type != V4L2_MBUS_CSI2_DPHY)
        err = -ENXIO;
    sim::record("fwnode parse endpoint" + (err ? " -> " + std::to_string(err) : ""));
    if (err)
        return err;
    auto& csi2 = vep->bus.mipi_csi2;
    // Clears lanes left from an earlier parse; num_data_lanes has to start at 0 because the loop
    // below uses it as its write index.
    csi2 = {};
    if (w.board.data_lanes.size() > V4L2_FWNODE_CSI2_MAX_DATA_LANES)
        return -EINVAL;
    // Lanes keep their listed order: {1, 2} gives data_lanes[0] = 1, data_lanes[1] = 2 and
    // num_data_lanes = 2. The size check above keeps the index within the four slots.
    for (uint32_t lane : w.board.data_lanes)
        csi2.data_lanes[csi2.num_data_lanes++] = static_cast<unsigned char>(lane);
    vep->nr_of_link_frequencies = static_cast<unsigned int>(w.board.link_frequencies.size());
    // Without link frequencies the parse still succeeds, with a null pointer and a count of 0.
    vep->link_frequencies = nullptr;
    if (vep->nr_of_link_frequencies) {
        vep->link_frequencies = static_cast<u64*>(calloc(vep->nr_of_link_frequencies, sizeof(u64)));
        for (unsigned int i = 0; i < vep->nr_of_link_frequencies; i++)
            vep->link_frequencies[i] = w.board.link_frequencies[i];
    }
    // Reached only on success, so a failed parse leaves nothing to free and is not counted as
    // live.
    w.live_endpoint_parses++;
    return 0;
}

extern "C" void v4l2_fwnode_endpoint_free(struct v4l2_fwnode_endpoint* vep)
{
    std::lock_guard<std::mutex> lock(world().mu);
    sim::record("fwnode free endpoint");
    free(vep->link_frequencies);
    // Resetting pointer and count means a repeated call frees nothing, since free accepts null.
    vep->link_frequencies = nullptr;
    vep->nr_of_link_frequencies = 0;
    if (world().live_endpoint_parses > 0)
        world().live_endpoint_parses--;
}
