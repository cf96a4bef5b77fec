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

    // The driver core resumes the device around remove, so remove finds it
    // active and powers it off.
    EXPECT_EQ((Events{"pm get_sync", "pm runtime_resume", "async unregister", "ctrl handler free",
                      "pm disable", "gpio pwdn=1", "clk disable", "clk unprepare",
                      "pm set_suspended", "pm put_sync", "devres release",
                      "i2c del driver kv7c3x"}),
              sim::trace());
    sim::World& w = sim::world();
    EXPECT_FALSE(w.bound);
    EXPECT_FALSE(sim::module_loaded());
    EXPECT_EQ(1, w.gpio_value);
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
    sim::unbind();
    ASSERT_EQ(0, sim::bind());
    sim::World& w = sim::world();
    EXPECT_TRUE(w.bound);
    EXPECT_EQ(1, w.clk_enabled) << "enable counts stay balanced across rebinding";
    EXPECT_EQ(1, w.clk_prepared);
    ASSERT_NE(nullptr, sim::subdev());
    EXPECT_EQ(0, sim::subdev()->ops->video->s_stream(sim::subdev(), 1));
    EXPECT_EQ(0, sim::subdev()->ops->video->s_stream(sim::subdev(), 0));
}

}  // namespace
