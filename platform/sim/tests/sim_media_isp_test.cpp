// SPDX-License-Identifier: MIT
// The ISP engine: the sensor's static information and the engine's state
// machine.
#include <gtest/gtest.h>

#include <string>

#include "media_control.h"
#include "rk_aiq.h"
#include "sim_faults.h"

namespace {

// Drives the simulated ISP engine through its C interface and checks which calls each state
// accepts. The engine goes from init to prepare to start to stop, and a call out of that order is
// expected to fail without disturbing the context. One context exists at a time, so a test has to
// deinit it before the next init can succeed. Faults are set as text before the call they are
// meant for, and the fixture clears them and the media state around each test.
constexpr const char *kSensor = "m00_b_kv7c3x 4-0030";
constexpr const char *kIq = "/oem/usr/share/iqfiles/";

class Isp : public ::testing::Test {
protected:
    void SetUp() override {
        sim::media_reset();
        sim::faults_set("");
    }
    void TearDown() override {
        sim::media_reset();
        sim::faults_set("");
    }
};

TEST_F(Isp, StaticInformationNamesTheSensor) {
    rk_aiq_static_info_t info{};
    ASSERT_EQ(rk_aiq_uapi2_sysctl_enumStaticMetas(0, &info), 0);
    EXPECT_EQ(std::string(info.sensor_info.sensor_name), kSensor);
    EXPECT_EQ(info.sensor_info.phyId, 0);
    EXPECT_NE(rk_aiq_uapi2_sysctl_enumStaticMetas(1, &info), 0);  // one camera only

    // The fault replaces one field of the answer, not the result code: the call still returns 0
    // and the sensor name stays intact.
    sim::faults_set("rk_aiq_static_phyId=-1");
    ASSERT_EQ(rk_aiq_uapi2_sysctl_enumStaticMetas(0, &info), 0);
    EXPECT_EQ(info.sensor_info.phyId, -1);
    EXPECT_EQ(std::string(info.sensor_info.sensor_name), kSensor);
}

TEST_F(Isp, EngineRunsThroughItsStatesInOrder) {
    // The scene can be chosen only while no context exists; the same call is refused further down,
    // once init has succeeded.
    EXPECT_EQ(rk_aiq_uapi2_sysctl_preInit_scene(kSensor, "normal", "day"), 0);
    EXPECT_NE(rk_aiq_uapi2_sysctl_preInit_scene("other 1-0010", "normal", "day"), 0);
    EXPECT_EQ(rk_aiq_uapi2_sysctl_init("other 1-0010", kIq, nullptr, nullptr), nullptr);

    rk_aiq_sys_ctx_t *ctx = rk_aiq_uapi2_sysctl_init(kSensor, kIq, nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(rk_aiq_uapi2_sysctl_init(kSensor, kIq, nullptr, nullptr), nullptr);  // one at a time
    EXPECT_NE(rk_aiq_uapi2_sysctl_preInit_scene(kSensor, "normal", "day"), 0);  // too late
    // The refused calls here must leave the context as it was, since prepare and start are
    // expected to succeed on it right after.
    EXPECT_NE(rk_aiq_uapi2_sysctl_start(ctx), 0);                                // before prepare
    EXPECT_NE(rk_aiq_uapi2_sysctl_stop(ctx, false), 0);                          // not started
    EXPECT_NE(rk_aiq_uapi2_sysctl_prepare(nullptr, 640, 480, RK_AIQ_WORKING_MODE_NORMAL), 0);
    ASSERT_EQ(rk_aiq_uapi2_sysctl_prepare(ctx, 640, 480, RK_AIQ_WORKING_MODE_NORMAL), 0);
    ASSERT_EQ(rk_aiq_uapi2_sysctl_start(ctx), 0);
    EXPECT_NE(rk_aiq_uapi2_sysctl_prepare(ctx, 640, 480, RK_AIQ_WORKING_MODE_NORMAL), 0);  // running
    EXPECT_NE(rk_aiq_uapi2_sysctl_start(ctx), 0);
    ASSERT_EQ(rk_aiq_uapi2_sysctl_stop(ctx, false), 0);
    // No second prepare is needed: stop leaves the engine prepared.
    EXPECT_EQ(rk_aiq_uapi2_sysctl_start(ctx), 0);  // a stopped engine starts again
    rk_aiq_uapi2_sysctl_deinit(ctx);

    rk_aiq_sys_ctx_t *again = rk_aiq_uapi2_sysctl_init(kSensor, kIq, nullptr, nullptr);
    ASSERT_NE(again, nullptr);
    rk_aiq_uapi2_sysctl_deinit(again);
}

TEST_F(Isp, InjectedFaultsComeBackAsResults) {
    // An entry is name=result, and "#n" limits it to the n-th call. So the first init succeeds and
    // the second fails, while prepare, with no "#", fails at once.
    sim::faults_set("rk_aiq_uapi2_sysctl_prepare=-1,rk_aiq_uapi2_sysctl_init=1#2");
    rk_aiq_sys_ctx_t *ctx = rk_aiq_uapi2_sysctl_init(kSensor, kIq, nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(rk_aiq_uapi2_sysctl_prepare(ctx, 640, 480, RK_AIQ_WORKING_MODE_NORMAL), -1);
    EXPECT_NE(rk_aiq_uapi2_sysctl_start(ctx), 0);  // the failed prepare left it unprepared
    // The context goes first, because a second init would be refused anyway while one is live and
    // the fault would prove nothing.
    rk_aiq_uapi2_sysctl_deinit(ctx);
    EXPECT_EQ(rk_aiq_uapi2_sysctl_init(kSensor, kIq, nullptr, nullptr), nullptr);  // the 2nd init
}

}  // namespace
