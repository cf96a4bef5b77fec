// SPDX-License-Identifier: MIT
// The ISP tuning engine: the sensor's static information and a small state
// machine of one engine context:
//   enumStaticMetas -> preInit_scene (optional, before init) -> init ->
//   prepare -> start -> stop -> (prepare -> start ...) -> deinit
// A call out of that order fails with -1, as the real engine refuses it;
// a context other than the live one fails with -2.
//
// The sensor is "m00_b_kv7c3x 4-0030" on PHY 0, as the sensor driver names
// its sub-device. The fault entry rk_aiq_static_phyId=CODE in
// VISIOND_SIM_FAULTS makes enumStaticMetas report CODE as the PHY id
// (e.g. rk_aiq_static_phyId=-1 for a sensor whose PHY is unknown).
//
// Trace lines give results in decimal; init gives the context number
// (1, 2, ... for each new context) or 0 for none.
#pragma once

namespace sim {

constexpr const char *kSensorName = "m00_b_kv7c3x 4-0030";

// Forgets the engine context (for test fixtures).
void isp_reset();

}  // namespace sim
