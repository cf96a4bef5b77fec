// SPDX-License-Identifier: MIT
// The UART result frame: EB 90, count (mod 256), payload, check byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "detect_result.h"

// CRC-8 (reflected polynomial 0x91, initial 0, no final XOR).
uint8_t frame_crc8(const uint8_t *data, size_t len);

// Each builds the whole frame in memory and hands it to fd in one write;
// the result of the write is not examined.
void uart_od_output(int fd, const std::vector<__detect_result_t> &records);
void uart_cf_output(int fd, const std::vector<uint8_t> &scores);
