// SPDX-License-Identifier: MIT
// The loaded model, owned by the program thread from model_init until
// model_deinit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rknn_api.h"

struct model_info_t {
    rknn_context ctx = 0;
    bool has_ctx = false;  // ctx came from rknn_init and is not destroyed yet
    uint32_t n_input = 0;
    uint32_t n_output = 0;
    std::vector<rknn_tensor_attr> input_attrs;
    std::vector<rknn_tensor_attr> output_attrs;  // native layout (NC1HWC2)
    rknn_tensor_mem *input_mem = nullptr;
    std::vector<rknn_tensor_mem *> output_mems;
    uint32_t width = 0;   // input W
    uint32_t height = 0;  // input H
    std::vector<std::string> labels;
};

// Picks the model file, loads it and its labels, and binds NPU memory to
// input 0 and every output. Sets model_type and num_labels. 0 on success;
// -1 on failure, after releasing everything it created.
int model_init(model_info_t *model);

// Releases the NPU memories (input, then outputs in order) and the context.
void model_deinit(model_info_t *model);
