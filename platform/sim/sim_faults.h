// SPDX-License-Identifier: MIT
// Fault injection for the simulated board. VISIOND_SIM_FAULTS holds a
// comma-separated list of CALL=CODE (always), CALL=CODE@N (the Nth call and
// every later one) or CALL=CODE#N (only the Nth call); codes are decimal,
// negative decimal or 0x-hexadecimal.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// Counts one call of `call` and gives the code it must fail with, or 0.
// Every platform call whose result the service checks asks this first.
int32_t fault(const char *call);

// Replaces the fault list (tests in the same process) and resets the call
// counts. The first use of fault() loads VISIOND_SIM_FAULTS instead.
void faults_set(const std::string &list);

}  // namespace sim
