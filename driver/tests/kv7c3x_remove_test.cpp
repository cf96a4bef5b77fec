// SPDX-License-Identifier: MIT
// Remove and module unload: what the driver undoes, and that the sensor can
// be bound again afterwards.
#include "fixture.h"

#include <cerrno>

namespace {

class RemoveTest : public DriverTest {};

TEST_F(RemoveTest, UnloadRemovesTheBoundSensorAndPowersItOff)
{
    ASSERT_NO_FATAL_FAILURE(probe());
    sim::unload_module();

    // The driver core drops its runtime reference before remove, so the
    // device is runtime-suspended when remove runs; remove powers it off
    // all the same, once.
    EXPECT_EQ((Events{"pm get_sync", "pm runtime_resume", "pm put_sync", "pm runtime_suspend",
                      "async unregister", "ctrl handler free", "pm disable", "gpio pwdn=1",
                      "clk disable", "clk unprepare", "pm set_suspended", "devres release",
                      "i2c del driver kv7c3x"}),
              sim::trace());
    sim::World& w = sim::world();
    EXPECT_FALSE(w.bound);
    EXPECT_FALSE(sim::module_loaded());
    EXPECT_EQ(1, w.gpio_value);
    EXPECT_EQ(0, w.clk_enabled);
    EXPECT_EQ(0, w.clk_prepared);
    EXPECT_TRUE(w.pm_suspended);
    EXPECT_EQ(1, w.pm_disable_depth);
    EXPECT_EQ(0, w.pm_usage);
    EXPECT_TRUE(w.devres.empty());
}

TEST_F(RemoveTest, UnloadAfterAFailedProbeRemovesNothing)
{
    sim::Board board;
    board.chip_id_h = 0x00;
    board.chip_id_l = 0x00;
    sim::reset(board);
    ASSERT_EQ(0, sim::load_module());
    ASSERT_FALSE(sim::world().bound);
    sim::clear_records();
    sim::unload_module();
    EXPECT_EQ(Events{"i2c del driver kv7c3x"}, sim::trace());
}

TEST_F(RemoveTest, SensorBindsAgainAfterUnbind)
{
    ASSERT_NO_FATAL_FAILURE(probe());
    sim::World& w = sim::world();
    for (int cycle = 1; cycle <= 3; cycle++) {
        sim::unbind();
        EXPECT_EQ(0, w.clk_enabled) << "unbind " << cycle << " leaves the clock enabled";
        EXPECT_EQ(0, w.clk_prepared) << "unbind " << cycle;
        EXPECT_EQ(1, w.gpio_value) << "unbind " << cycle << ": power-down not asserted";
        ASSERT_EQ(0, sim::bind());
    }
    EXPECT_TRUE(w.bound);
    EXPECT_EQ(1, w.clk_enabled) << "enable counts stay balanced across rebinding";
    EXPECT_EQ(1, w.clk_prepared);
    ASSERT_NE(nullptr, sim::subdev());
    EXPECT_EQ(0, sim::subdev()->ops->video->s_stream(sim::subdev(), 1));
    EXPECT_EQ(0, sim::subdev()->ops->video->s_stream(sim::subdev(), 0));
}

}  // namespace
