// SPDX-License-Identifier: MIT
// The result documents: bare JSON arrays of integers, no white space.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "detect_result.h"

// [[score,class_id,left,top,right,bottom],...] in list order; "[]" when empty.
std::string json_od_dump(const std::vector<__detect_result_t> &records);
// [s0,s1,...], one unsigned number per class; "[]" when empty.
std::string json_cf_dump(const std::vector<uint8_t> &scores);
