// SPDX-License-Identifier: MIT
// Decoding preview pictures in tests (libjpeg).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct RgbImage {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3
    const uint8_t *at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

// False when the bytes are not a complete JPEG picture.
bool decode_jpeg(const std::string &bytes, RgbImage *out);

}  // namespace testing_support
