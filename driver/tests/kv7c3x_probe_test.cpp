// SPDX-License-Identifier: MIT
// Module identity, the probe's full sequence, its failures and what each
// failure undoes, and the probe's variations (no GPIO, clock rate, name).
#include "fixture.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>

namespace {

// The line goes high before the clock starts and low only once the clock runs, with a wait after
// each change. The order is part of what the tests check.
const Events kPowerOn = {
    "gpio pwdn=1",       "usleep 2000..3000", "clk set_rate 24000000", "clk prepare",
    "clk enable",        "usleep 2000..3000", "gpio pwdn=0",           "usleep 12000..16000",
};
// The line goes high before the clock stops, and the clock is undone in reverse order: disable,
// then unprepare. Failures after power-on expect exactly these three events.
const Events kPowerOff = {"gpio pwdn=1", "clk disable", "clk unprepare"};

// Turns the fixture's register list into one trace event per write, in list order, so the expected
// trace follows that list without repeating it here.
Events init_list_writes()
{
    Events events;
    for (const auto& w : init_list())
        events.push_back(write_event(w.first, w.second));
    return events;
}

class ProbeTest : public DriverTest {};

TEST_F(ProbeTest, ModuleIdentityAndTables)
{
    const i2c_driver* drv = kvt_i2c_driver();
    EXPECT_STREQ("kv7c3x", drv->driver.name);
    EXPECT_STREQ("BYD kv7c3x sensor driver", standin_module_description);
    EXPECT_NE('\0', standin_module_author[0]);
    EXPECT_STREQ("GPL", standin_module_license);

    const of_device_id* of = drv->driver.of_match_table;
    ASSERT_NE(nullptr, of);
    EXPECT_STREQ("byd,kv7c3x", of[0].compatible);
    // Table walks stop at an empty entry; without it a lookup would run past the end of the array.
    EXPECT_EQ('\0', of[1].compatible[0]) << "one entry, then the end";
    // Compares addresses, not contents: the table exported for module loading has to be the very
    // one the driver matches with.
    EXPECT_EQ(static_cast<const void*>(of), standin_of_device_table);

    const i2c_device_id* id = drv->id_table;
    ASSERT_NE(nullptr, id);
    EXPECT_STREQ("byd,kv7c3x", id[0].name);
    EXPECT_EQ('\0', id[1].name[0]);
    EXPECT_EQ(static_cast<const void*>(id), standin_i2c_device_table);

    const dev_pm_ops* pm = drv->driver.pm;
    ASSERT_NE(nullptr, pm);
    ASSERT_NE(nullptr, pm->runtime_suspend);
    ASSERT_NE(nullptr, pm->runtime_resume);
    // No probe has run at this point, so the callbacks get a bare client device and must manage
    // without any driver state.
    EXPECT_EQ(0, pm->runtime_suspend(&sim::world().client.dev));
    EXPECT_EQ(0, pm->runtime_resume(&sim::world().client.dev));
    EXPECT_TRUE(sim::trace().empty()) << "the runtime callbacks touch nothing";
}

TEST_F(ProbeTest, FullSequence)
{
    ASSERT_EQ(0, sim::load_module());

    // Compared as a whole, so an extra, missing or moved event fails the test. The order is
    // resources, power, identity, media entity, register list, a short stream run, runtime PM and
    // finally registration.
    Events expected = Events{
                          "i2c add driver kv7c3x",
                          "of u32 rockchip,camera-module-index",
                          "of string rockchip,camera-module-facing",
                          "of string rockchip,camera-module-name",
                          "of string rockchip,camera-module-lens-name",
                          "clk get xvclk",
                          "gpio get pwdn out-high",
                          "fwnode next endpoint",
                          "fwnode parse endpoint",
                          "fwnode put",
                          "fwnode free endpoint",
                          "subdev init",
                          "ctrl handler init 5",
                      } +
                      kPowerOn +
                      Events{
                          "i2c read fc",
                          "i2c read fd",
                          "entity init pads=1",
                      } +
                      init_list_writes() +
                      Events{
                          "i2c write e8=10",
                          "i2c write 5d=ff",
                          "usleep 500000..501000",
                          "i2c write 5d=00",
                          "i2c write e8=11",
                          "pm set_active",
                          "pm enable",
                          "pm idle",
                          "pm runtime_suspend",
                          // Last, so nothing meets a half-initialised sensor.
                          "async register m00_b_kv7c3x 4-0030",
                      };
    EXPECT_EQ(expected, sim::trace());

    sim::World& w = sim::world();
    ASSERT_TRUE(w.bound);
    v4l2_subdev* sd = sim::subdev();
    ASSERT_NE(nullptr, sd);
    EXPECT_EQ(sd, w.registered);
    EXPECT_STREQ("m00_b_kv7c3x 4-0030", sd->name);
    // An exact match, so an additional flag fails as well as a missing one.
    EXPECT_EQ(V4L2_SUBDEV_FL_IS_I2C | V4L2_SUBDEV_FL_HAS_DEVNODE | V4L2_SUBDEV_FL_HAS_EVENTS,
              sd->flags);
    EXPECT_EQ(static_cast<u32>(MEDIA_ENT_F_CAM_SENSOR), sd->entity.function);
    ASSERT_EQ(1, sd->entity.num_pads);
    EXPECT_EQ(static_cast<unsigned long>(MEDIA_PAD_FL_SOURCE), sd->entity.pads[0].flags);
    ASSERT_NE(nullptr, sd->internal_ops);
    EXPECT_NE(nullptr, sd->internal_ops->open);
    EXPECT_EQ(sim::ctrl_handler(), sd->ctrl_handler);

    // Powered for as long as it is bound; runtime PM on, with nothing held.
    EXPECT_EQ(24000000u, w.clk_rate);
    // Counts rather than flags: 1 means that each prepare and enable still stands once, with no
    // surplus call left to undo.
    EXPECT_EQ(1, w.clk_prepared);
    EXPECT_EQ(1, w.clk_enabled);
    EXPECT_EQ(0, w.gpio_value);
    // reset() starts the depth at 1 and the single enable brings it to 0. A usage of 0 means that
    // the probe kept no runtime PM reference.
    EXPECT_EQ(0, w.pm_disable_depth);
    EXPECT_EQ(0, w.pm_usage);
    EXPECT_FALSE(kvt_streaming(sd));

    // A good probe is silent: version and identity go to the debug log.
    EXPECT_TRUE(sim::log().empty());
}

TEST_F(ProbeTest, ControlsAreCreatedInOrderWithTheirRanges)
{
    ASSERT_NO_FATAL_FAILURE(probe());

    // read_only and settable are separate because they come from different places: the first is a
    // flag on the control, the second says whether it has an s_ctrl callback.
    struct Expected {
        uint32_t id;
        enum v4l2_ctrl_type type;
        s64 min, max;
        u64 step;
        s64 def;
        bool read_only;
        bool settable;
    };
    // Rows stand in creation order, which is also the order in which __v4l2_ctrl_handler_setup
    // writes the controls. LINK_FREQ and HBLANK are read-only only because the driver sets the
    // flag after creating them.
    const Expected expected[] = {
        {V4L2_CID_LINK_FREQ, V4L2_CTRL_TYPE_INTEGER_MENU, 0, 0, 1, 0, true, false},
        {V4L2_CID_PIXEL_RATE, V4L2_CTRL_TYPE_INTEGER64, 0, 24000000, 1, 24000000, true, false},
        {V4L2_CID_HBLANK, V4L2_CTRL_TYPE_INTEGER, 154, 154, 1, 154, true, false},
        {V4L2_CID_VBLANK, V4L2_CTRL_TYPE_INTEGER, 14, 65054, 1, 14, false, true},
        {V4L2_CID_EXPOSURE, V4L2_CTRL_TYPE_INTEGER, 4, 2048, 1, 520, false, true},
        {V4L2_CID_ANALOGUE_GAIN, V4L2_CTRL_TYPE_INTEGER, 1, 63, 1, 1, false, true},
        {V4L2_CID_TEST_PATTERN, V4L2_CTRL_TYPE_MENU, 0, 4, 1, 0, false, true},
    };
    std::vector<v4l2_ctrl*> ctrls = sim::controls();
    // Must stop the test on a mismatch, because the loop and the later uses of ctrls[0] and
    // ctrls[6] index by position.
    ASSERT_EQ(std::size(expected), ctrls.size());
    for (size_t i = 0; i < ctrls.size(); i++) {
        SCOPED_TRACE("control " + std::to_string(i));
        const v4l2_ctrl* c = ctrls[i];
        EXPECT_EQ(expected[i].id, c->id);
        EXPECT_EQ(expected[i].type, c->type);
        EXPECT_EQ(expected[i].min, c->minimum);
        EXPECT_EQ(expected[i].max, c->maximum);
        EXPECT_EQ(expected[i].step, c->step);
        EXPECT_EQ(expected[i].def, c->default_value);
        EXPECT_EQ(expected[i].read_only, (c->flags & V4L2_CTRL_FLAG_READ_ONLY) != 0);
        EXPECT_EQ(expected[i].settable, c->ops != nullptr && c->ops->s_ctrl != nullptr);
        EXPECT_EQ(0u, c->menu_skip_mask);
    }
    ASSERT_NE(nullptr, ctrls[0]->qmenu_int);
    // The same 120 MHz that the probe demands in the endpoint's link-frequencies. The control's
    // range is 0..0, so this is its only item.
    EXPECT_EQ(120000000, ctrls[0]->qmenu_int[0]);
    const char* const patterns[] = {"Disabled", "Vertical Color Bar Type 1",
                                    "Vertical Color Bar Type 2", "Vertical Color Bar Type 3",
                                    "Vertical Color Bar Type 4"};
    // Five names match the maximum of 4 in the table above, since a menu's maximum is its last
    // index.
    ASSERT_NE(nullptr, ctrls[6]->qmenu);
    for (size_t i = 0; i < std::size(patterns); i++)
        EXPECT_STREQ(patterns[i], ctrls[6]->qmenu[i]);

    v4l2_ctrl_handler* hdl = sim::ctrl_handler();
    // Only a sizing hint: seven controls are created although 5 was announced.
    EXPECT_EQ(5u, hdl->nr_of_controls_hint);
    // The handler starts with its own lock, so equality here proves that the driver replaced it.
    // Setting a control and the driver's own operations then exclude each other.
    EXPECT_EQ(kvt_mutex(sd()), hdl->lock) << "the driver mutex guards the controls";
    EXPECT_STREQ("&kv7c3x->mutex", kvt_mutex(sd())->name);
}

// One way for the probe to fail. The loop below resets the world with the changed board, loads the
// module and compares the result and the tail of the trace.
struct Failure {
    const char* name;
    // Changes a fresh default board before the reset; null when the failure comes from the I2C bus
    // instead.
    std::function<void(sim::Board&)> setup;
    // Makes the fault to install after the reset, which would clear one set earlier; null when the
    // board alone causes the failure.
    std::function<sim::I2cFault()> fault;
    // What the probe returns, which can differ from the underlying error: an endpoint parse error
    // of -ENXIO is expected to come out as -EINVAL.
    int result;
    // Where the failing check records nothing itself, this is the event just before it, such as
    // "fwnode put" for a wrong lane count.
    std::string failing;  // the event of the step that fails
    Events rest;          // everything the probe and the driver core do after it
};

TEST_F(ProbeTest, EachFailingStepReturnsItsErrorAndUndoesWhatCameBefore)
{
    // The common end of failures once the handler exists: it is freed before the device's memory.
    // Earlier failures expect "devres release" without a handler free.
    const Events free_all = {"ctrl handler free", "devres release"};
    // Each row breaks one thing and leaves the rest of the board at its defaults. The rows need
    // not follow the probe's order, as each starts from a new world.
    const Failure failures[] = {
        {"allocation", [](sim::Board& b) { b.alloc_fails = true; }, nullptr, -ENOMEM,
         "devm_kzalloc -> NULL", {"devres release"}},
        {"module index", [](sim::Board& b) { b.u32_props.clear(); }, nullptr, -EINVAL,
         "of u32 rockchip,camera-module-index -> -22",
         {"of string rockchip,camera-module-facing", "of string rockchip,camera-module-name",
          "of string rockchip,camera-module-lens-name",
          "log err: could not get module information!", "devres release"}},
        {"module facing",
         [](sim::Board& b) { b.string_props.erase("rockchip,camera-module-facing"); }, nullptr,
         -EINVAL, "of string rockchip,camera-module-facing -> -22",
         {"of string rockchip,camera-module-name", "of string rockchip,camera-module-lens-name",
          "log err: could not get module information!", "devres release"}},
        {"module name", [](sim::Board& b) { b.string_props.erase("rockchip,camera-module-name"); },
         nullptr, -EINVAL, "of string rockchip,camera-module-name -> -22",
         {"of string rockchip,camera-module-lens-name",
          "log err: could not get module information!", "devres release"}},
        {"lens name",
         [](sim::Board& b) { b.string_props.erase("rockchip,camera-module-lens-name"); },
         nullptr, -EINVAL, "of string rockchip,camera-module-lens-name -> -22",
         {"log err: could not get module information!", "devres release"}},
        {"clock lookup", [](sim::Board& b) { b.has_xvclk = false; }, nullptr, -EINVAL,
         "clk get xvclk -> -2", {"log err: Failed to get xvclk", "devres release"}},
        {"clock provider not probed yet",
         [](sim::Board& b) {
             // With has_xvclk alone cleared, the lookup gives -2 and the probe returns -EINVAL. A
             // deferral has to pass through unchanged and without a log line, so that the probe
             // can be tried again later.
             b.has_xvclk = false;
             b.xvclk_lookup_error = -EPROBE_DEFER;
         },
         nullptr, -EPROBE_DEFER, "clk get xvclk -> -517", {"devres release"}},
        // A line that exists but cannot be had is an error, not "absent".
        {"GPIO busy",
         [](sim::Board& b) {
             // Differs from a board that merely lacks the line: there the lookup gives -2 and the
             // probe only warns and goes on.
             b.has_pwdn = false;
             b.pwdn_lookup_error = -EBUSY;
         },
         nullptr, -EBUSY, "gpio get pwdn out-high -> -16",
         {"log err: Failed to get pwdn-gpios (-16)", "devres release"}},
        {"no endpoint", [](sim::Board& b) { b.has_endpoint = false; }, nullptr, -EINVAL,
         "fwnode next endpoint -> none", {"log err: endpoint node not found", "devres release"}},
        {"endpoint unparsable", [](sim::Board& b) { b.endpoint_parse_error = -ENXIO; }, nullptr,
         -EINVAL, "fwnode parse endpoint -> -6",
         {"fwnode put", "log err: could not parse endpoint (-6)", "devres release"}},
        {"two data lanes", [](sim::Board& b) { b.data_lanes = {1, 2}; }, nullptr, -EINVAL,
         "fwnode put",
         {"log err: only 1 data lane is supported, the endpoint has 2", "fwnode free endpoint",
          "devres release"}},
        {"no data lanes", [](sim::Board& b) { b.data_lanes.clear(); }, nullptr, -EINVAL,
         "fwnode put",
         {"log err: only 1 data lane is supported, the endpoint has 0", "fwnode free endpoint",
          "devres release"}},
        {"another link frequency", [](sim::Board& b) { b.link_frequencies = {240000000}; },
         nullptr, -EINVAL, "fwnode put",
         {"log err: link-frequencies lacks 120000000 Hz", "fwnode free endpoint",
          "devres release"}},
        {"no link frequencies", [](sim::Board& b) { b.link_frequencies.clear(); }, nullptr,
         -EINVAL, "fwnode put",
         {"log err: link-frequencies lacks 120000000 Hz", "fwnode free endpoint",
          "devres release"}},
        {"GPIO provider not probed yet",
         [](sim::Board& b) {
             // As with the clock, the deferral is passed on unchanged and nothing is logged.
             b.has_pwdn = false;
             b.pwdn_lookup_error = -EPROBE_DEFER;
         },
         nullptr, -EPROBE_DEFER, "gpio get pwdn out-high -> -517", {"devres release"}},
        {"control handler", [](sim::Board& b) { b.ctrl_handler_init_error = -ENOMEM; }, nullptr,
         -ENOMEM, "ctrl handler init 5 -> -12", {"devres release"}},
        {"controls", [](sim::Board& b) { b.ctrl_fail_id = V4L2_CID_EXPOSURE; }, nullptr, -ENOMEM,
         "ctrl handler init 5", Events{"log err: Failed to init controls(-12)"} + free_all},
        {"clock rate", [](sim::Board& b) { b.clk_set_rate_error = -EIO; }, nullptr, -EIO,
         "clk set_rate 24000000 -> -5",
         Events{"log err: Failed to set xvclk rate (24MHz)"} + free_all},
        // The mode's timing needs 24 MHz: a clock that stays at another
        // rate after the request is refused.
        {"clock rate read back", [](sim::Board& b) { b.clk_actual_rate = 27000000; }, nullptr,
         -EINVAL, "clk set_rate 24000000",
         Events{"log err: xvclk mismatched, modes are based on 24MHz"} + free_all},
        {"clock prepare", [](sim::Board& b) { b.clk_prepare_error = -EBUSY; }, nullptr, -EBUSY,
         "clk prepare -> -16", Events{"log err: Failed to enable xvclk"} + free_all},
        {"clock enable", [](sim::Board& b) { b.clk_enable_error = -EBUSY; }, nullptr, -EBUSY,
         "clk enable -> -16",
         Events{"clk unprepare", "log err: Failed to enable xvclk"} + free_all},
        {"identity",
         [](sim::Board& b) {
             // Both reads succeed, so the first sign of failure is the log line. The high byte
             // comes first: 0x21 and 0xa2 make 0x21a2.
             b.chip_id_h = 0x21;
             b.chip_id_l = 0xa2;
         },
         nullptr, -EINVAL, "log err: Wrong camera sensor id(0x21a2)", kPowerOff + free_all},
        {"identity read", nullptr, [] { return sim::fail_read(0xfd, -EIO); }, -EIO,
         "i2c read fd -> -5", kPowerOff + free_all},
        {"media entity", [](sim::Board& b) { b.entity_init_error = -ENOMEM; }, nullptr, -ENOMEM,
         "entity init pads=1 -> -12", kPowerOff + free_all},
        {"registration", [](sim::Board& b) { b.async_register_error = -EBUSY; }, nullptr,
         -EBUSY, "async register m00_b_kv7c3x 4-0030 -> -16",
         Events{"log err: v4l2 async register subdev failed", "pm disable", "pm set_suspended",
                "entity cleanup"} +
             kPowerOff + free_all},
        {"initialisation list", nullptr, [] { return sim::fail_nth_write(10, -EIO); }, -EIO,
         "i2c write e6=04 -> -5",
         Events{"log err: kv7c3x_write_array", "entity cleanup"} + kPowerOff + free_all},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        // A new board for each row, so the changes of one row do not leak into the next.
        sim::Board board;
        if (f.setup)
            f.setup(board);
        // The reset must come before the fault is installed, because it clears any fault already
        // set.
        sim::reset(board);
        if (f.fault)
            sim::set_i2c_fault(f.fault());

        // Loading only registers the driver. The error of the probe is found in probe_result and
        // is not returned from here.
        ASSERT_EQ(0, sim::load_module()) << "loading succeeds even when the probe fails";
        sim::World& w = sim::world();
        EXPECT_FALSE(w.bound);
        EXPECT_EQ(f.result, w.probe_result);
        // Compares everything after the failing step, so a forgotten cleanup, a superfluous one
        // and a wrong order all show up.
        EXPECT_EQ(f.rest, events_after(sim::trace(), f.failing));
        // These counters complement the trace: whatever was taken before the failure must be back
        // at its starting value, even where giving it back records no event.
        EXPECT_EQ(0, w.clk_enabled);
        EXPECT_EQ(0, w.clk_prepared);
        EXPECT_EQ(nullptr, w.registered);
        EXPECT_EQ(0, w.live_handlers);
        EXPECT_EQ(0, w.pm_usage);
        // Depth 1 is the value after reset(). In the registration row the probe had already
        // enabled runtime PM, going from 1 to 0, and has to disable it again.
        EXPECT_EQ(1, w.pm_disable_depth) << "runtime PM untouched";
        EXPECT_EQ(0, w.warnings);
        EXPECT_EQ(0, w.live_entities) << "media entity cleaned up";
        EXPECT_EQ(0, w.endpoint_refs) << "endpoint reference put";
        EXPECT_EQ(0, w.live_endpoint_parses) << "parsed endpoint freed";
        // The driver is unloaded before the next row resets the world, as the reset drops the
        // driver pointer and the device's memory.
        sim::unload_module();
    }
}

TEST_F(ProbeTest, WithoutPwdnGpioItWarnsAndDrivesNoLine)
{
    sim::Board board;
    // Leaves the lookup error at the board's default, which gives the -2 seen below: the line is
    // absent, not busy.
    board.has_pwdn = false;
    sim::reset(board);
    ASSERT_EQ(0, sim::load_module());
    EXPECT_TRUE(sim::world().bound);

    Events trace = sim::trace();
    // take(..., 1) looks only at the event right after the lookup, so the warning has to follow it
    // immediately.
    EXPECT_EQ(Events{"log warn: Failed to get pwdn-gpios"},
              take(events_after(trace, "gpio get pwdn out-high -> -2"), 1));
    // The lookup itself is still in the trace, so the search is for "gpio pwdn=", the form in
    // which a driven level is recorded.
    for (const std::string& e : trace)
        EXPECT_EQ(std::string::npos, e.find("gpio pwdn=")) << e;
    // The same steps as kPowerOn without its two GPIO events. The waits stay, and the seventh
    // event shows that the identity check comes next.
    EXPECT_EQ((Events{"usleep 2000..3000", "clk set_rate 24000000", "clk prepare", "clk enable",
                      "usleep 2000..3000", "usleep 12000..16000", "i2c read fc"}),
              take(events_after(trace, "ctrl handler init 5"), 7));

    // Cleared so that only the unload is examined. The lookup recorded during the probe would
    // match the wider search for "gpio" below.
    sim::clear_records();
    sim::unload_module();
    for (const std::string& e : sim::trace())
        EXPECT_EQ(std::string::npos, e.find("gpio")) << e;
}

TEST_F(ProbeTest, EndpointWithSeveralLinkFrequenciesBindsWhenOneIsTheModes)
{
    sim::Board board;
    // The needed frequency stands second, so a probe that looked only at the first entry would
    // refuse this board. 240 MHz by itself is refused in the failure table.
    board.link_frequencies = {240000000, 120000000};
    ASSERT_NO_FATAL_FAILURE(probe(board));
}

TEST_F(ProbeTest, SubdevNameCarriesIndexFacingAndDevice)
{
    struct Case {
        uint32_t index;
        std::string facing;
        uint16_t addr;
        const char* name;
    };
    // Only the exact word "back" gives b; "Back", "backward" and an empty string all give f. The
    // index is padded to two digits, so 0 becomes 00 and 12 stays 12, and address 0x3c becomes
    // 003c.
    const Case cases[] = {
        {0, "back", 0x30, "m00_b_kv7c3x 4-0030"},
        {0, "front", 0x30, "m00_f_kv7c3x 4-0030"},
        {1, "Back", 0x30, "m01_f_kv7c3x 4-0030"},
        {12, "", 0x3c, "m12_f_kv7c3x 4-003c"},
        {7, "backward", 0x30, "m07_f_kv7c3x 4-0030"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Board board;
        board.u32_props["rockchip,camera-module-index"] = c.index;
        board.string_props["rockchip,camera-module-facing"] = c.facing;
        board.addr = c.addr;
        // The name is built during the probe, so each case needs its own reset and load.
        sim::reset(board);
        ASSERT_EQ(0, sim::load_module());
        // Asserted because the next line follows the pointer; a failed probe would otherwise crash
        // the test.
        ASSERT_NE(nullptr, sim::subdev());
        EXPECT_STREQ(c.name, sim::subdev()->name);
        sim::unload_module();
    }
}

TEST_F(ProbeTest, LongNameIsCutToTheSubdevNameSize)
{
    sim::Board board;
    // Six digits show that two is the minimum width of the index, not a limit.
    board.u32_props["rockchip,camera-module-index"] = 123456;
    board.adapter_nr = 1234567;
    sim::reset(board);
    ASSERT_EQ(0, sim::load_module());
    ASSERT_NE(nullptr, sim::subdev());
    // 29 characters, which fit the 32-byte name together with the terminator.
    EXPECT_STREQ("m123456_b_kv7c3x 1234567-0030", sim::subdev()->name);

    sim::unload_module();
    // reset() works on a copy of the board, so this change takes effect only through the reset
    // below, after the first driver has gone.
    board.adapter_nr = 1234567890;
    sim::reset(board);
    ASSERT_EQ(0, sim::load_module());
    ASSERT_NE(nullptr, sim::subdev());
    // The full name would have 32 characters: 17 up to the space, 10 for the adapter and 5 for
    // "-0030". One byte is needed for the terminator, so the last 0 is lost.
    EXPECT_EQ(31u, strlen(sim::subdev()->name));
    EXPECT_STREQ("m123456_b_kv7c3x 1234567890-003", sim::subdev()->name);
}

TEST_F(ProbeTest, TestStreamResultsAreNotExamined)
{
    sim::reset();
    // Fails single two-byte writes to register 0xe8 with any value, and to 0x5d only with 0xff.
    // Other transfers return nullopt and go through, including the write of 0x00 to 0x5d.
    sim::set_i2c_fault([](const std::vector<sim::I2cMsg>& m) -> std::optional<int> {
        bool stream = m.size() == 1 && m[0].data.size() == 2 &&
                      (m[0].data[0] == 0xe8 || (m[0].data[0] == 0x5d && m[0].data[1] == 0xff));
        return stream ? std::optional<int>(-EIO) : std::nullopt;
    });
    ASSERT_EQ(0, sim::load_module());
    // Three failed writes in the stream run do not stop the probe; the driver still binds.
    EXPECT_TRUE(sim::world().bound);
    // The run is not cut short either: after each failure the next step follows, up to the start
    // of runtime PM. The write of 0x28 to 0x6a serves as the anchor just before the run.
    EXPECT_EQ((Events{"i2c write e8=10 -> -5", "i2c write 5d=ff -> -5", "usleep 500000..501000",
                      "i2c write 5d=00", "i2c write e8=11 -> -5", "pm set_active"}),
              take(events_after(sim::trace(), write_event(0x6a, 0x28)), 6));
}

}  // namespace
