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
                      // The probe's steps undone in reverse order.
                      "async unregister", "pm disable", "pm set_suspended", "entity cleanup",
                      "gpio pwdn=1", "clk disable", "clk unprepare", "ctrl handler free",
                      "devres release",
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

// Unbound while streaming, no stream-off comes: remove drops the stream's
// runtime reference, so the next binding can go idle again.
TEST_F(RemoveTest, UnbindWhileStreamingReleasesTheStreamReference)
{
    ASSERT_NO_FATAL_FAILURE(probe());
    ASSERT_EQ(0, sd()->ops->video->s_stream(sd(), 1));
    ASSERT_EQ(1, sim::world().pm_usage);
    sim::unbind();
    sim::World& w = sim::world();
    EXPECT_EQ(0, w.pm_usage) << "the stream's runtime reference is still held";
    EXPECT_EQ(0, w.clk_enabled);

    ASSERT_EQ(0, sim::bind());
    EXPECT_TRUE(w.pm_suspended) << "the new binding goes idle";
    EXPECT_FALSE(kvt_streaming(sd()));
    EXPECT_EQ(0, sd()->ops->video->s_stream(sd(), 1));
    EXPECT_EQ(0, sd()->ops->video->s_stream(sd(), 0));
    EXPECT_EQ(0, w.pm_usage);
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
