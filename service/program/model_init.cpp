// SPDX-License-Identifier: MIT
// Model set-up and teardown on the program thread.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "board_path.h"
#include "globals.h"
#include "labels.h"
#include "log.h"
#include "model.h"
#include "model_files.h"
#include "program_failure.h"
#include "result_document.h"

namespace {

const char *const kWord = "program_thread_func";

// The detection stage decodes a 640 x 480 model input (its grids come from
// that size, not from the tensors).
constexpr uint32_t kDetectorWidth = 640;
constexpr uint32_t kDetectorHeight = 480;
constexpr uint32_t kStrides[3] = {8, 16, 32};

bool file_exists(const char *board_file) { return access(board_path(board_file).c_str(), F_OK) == 0; }

// The model file to load, and model_type for it; false when there is none.
bool choose_model(std::string *path) {
    if (file_exists(kYolov5ModelPath)) {
        model_type = kModelTypeDetector;
        *path = board_path(kYolov5ModelPath);
        return true;
    }
    if (file_exists(kMobilenetModelPath)) {
        model_type = kModelTypeClassifier;
        *path = board_path(kMobilenetModelPath);
        return true;
    }
    return false;
}

int query_attr(rknn_context ctx, rknn_query_cmd cmd, uint32_t index, rknn_tensor_attr *attr) {
    std::memset(attr, 0, sizeof *attr);
    attr->index = index;
    return rknn_query(ctx, cmd, attr, sizeof *attr);
}

// Counts and attribute records; refuses models the frame loop cannot feed
// or whose outputs it cannot convert.
bool query_tensors(model_info_t *m) {
    rknn_input_output_num num;
    std::memset(&num, 0, sizeof num);
    int ret = rknn_query(m->ctx, RKNN_QUERY_IN_OUT_NUM, &num, sizeof num);
    if (ret != 0) {
        LOG_FAILURE(kWord, "rknn_query fail! ret=%d\n", ret);
        return false;
    }
    m->n_input = num.n_input;
    m->n_output = num.n_output;
    if (m->n_input == 0 || m->n_output == 0) {
        LOG_FAILURE(kWord, "model has no input or no output! n_input=%u n_output=%u\n", m->n_input, m->n_output);
        return false;
    }

    m->input_attrs.resize(m->n_input);
    for (uint32_t i = 0; i < m->n_input; ++i) {
        ret = query_attr(m->ctx, RKNN_QUERY_INPUT_ATTR, i, &m->input_attrs[i]);
        if (ret != 0) {
            LOG_FAILURE(kWord, "rknn_init error! ret=%d\n", ret);
            return false;
        }
    }
    if (m->input_attrs[0].dims[3] != 3) {
        LOG_FAILURE(kWord, "input channels != 3! channels=%u\n", m->input_attrs[0].dims[3]);
        return false;
    }

    m->output_attrs.resize(m->n_output);
    for (uint32_t i = 0; i < m->n_output; ++i) {
        ret = query_attr(m->ctx, RKNN_QUERY_NATIVE_OUTPUT_ATTR, i, &m->output_attrs[i]);
        if (ret != 0) {
            LOG_FAILURE(kWord, "rknn_query fail! ret=%d\n", ret);
            return false;
        }
    }
    for (uint32_t i = 0; i < m->n_output; ++i) {
        const rknn_tensor_attr &a = m->output_attrs[i];
        if (a.fmt != RKNN_TENSOR_NC1HWC2 || a.dims[4] == 0) {
            LOG_FAILURE(kWord, "output %u is not NC1HWC2! fmt=%u\n", i, a.fmt);
            return false;
        }
    }
    return true;
}

// Input 0 is fed as packed 8-bit RGB rows straight from the 2-D accelerator.
bool create_memories(model_info_t *m) {
    rknn_tensor_attr &in = m->input_attrs[0];
    in.type = RKNN_TENSOR_UINT8;
    in.fmt = RKNN_TENSOR_NHWC;
    m->input_mem = rknn_create_mem(m->ctx, in.size_with_stride);

    m->width = in.dims[2];
    m->height = in.dims[1];
    if (m->width != in.w_stride) {
        LOG_FAILURE(kWord, "width != stride\n");
        return false;
    }
    m->output_mems.reserve(m->n_output);
    for (uint32_t i = 0; i < m->n_output; ++i)
        m->output_mems.push_back(rknn_create_mem(m->ctx, m->output_attrs[i].size_with_stride));
    return true;
}

bool bind_memories(model_info_t *m) {
    int ret = rknn_set_io_mem(m->ctx, m->input_mem, &m->input_attrs[0]);
    if (ret != 0) {
        LOG_FAILURE(kWord, "rknn_set_io_mem fail! ret=%d\n", ret);
        return false;
    }
    for (uint32_t i = 0; i < m->n_output; ++i) {
        ret = rknn_set_io_mem(m->ctx, m->output_mems[i], &m->output_attrs[i]);
        if (ret != 0) {
            LOG_FAILURE(kWord, "rknn_set_io_mem fail! ret=%d\n", ret);
            return false;
        }
    }
    return true;
}

// Channels of an output from its native record: n_elems counts the real
// channels of every cell, the packed dims [1, C1, H, W, C2] pad them.
uint32_t output_channels(const rknn_tensor_attr &a) {
    const uint32_t cells = a.n_dims == 5 ? a.dims[2] * a.dims[3] : 1;
    return cells ? a.n_elems / cells : 0;
}

// The model's class count for the stage that will run it; false (with the
// failure logged) when a detector is not one the detection stage can decode.
bool model_classes(const model_info_t &m, uint32_t *classes) {
    if (model_type != 2) {
        *classes = m.output_attrs[0].n_elems;
        return true;
    }
    if (m.width != kDetectorWidth || m.height != kDetectorHeight) {
        LOG_FAILURE(kWord, "detector input %ux%u! the detection stage needs 640x480\n", m.width, m.height);
        return false;
    }
    if (m.n_output != 3) {
        LOG_FAILURE(kWord, "detector has %u outputs! it needs 3 (strides 8, 16, 32)\n", m.n_output);
        return false;
    }
    const uint32_t channels = output_channels(m.output_attrs[0]);
    for (uint32_t k = 0; k < 3; ++k) {
        const rknn_tensor_attr &a = m.output_attrs[k];
        if (a.dims[2] != kDetectorHeight / kStrides[k] || a.dims[3] != kDetectorWidth / kStrides[k] ||
            output_channels(a) != channels || channels % 3 != 0 || channels < 18) {
            LOG_FAILURE(kWord, "detector output %u is %ux%u with %u channels! it needs %ux%u with 3*(5+C)\n", k,
                        a.dims[3], a.dims[2], output_channels(a), kDetectorWidth / kStrides[k],
                        kDetectorHeight / kStrides[k]);
            return false;
        }
    }
    *classes = channels / 3 - 5;
    return true;
}

// A label list of another length than the model's classes names boxes
// wrongly or not at all: said once in the log and kept as the warning.
void check_label_count(uint32_t classes) {
    if (static_cast<uint32_t>(num_labels) == classes) return;
    char text[160];
    std::snprintf(text, sizeof text, "labels.txt has %d labels but the model has %u classes", num_labels, classes);
    LOG(kWord, "%s\n", text);
    result_document_set_warning(text);
}

// Why the runtime refused the model, where it can say (the simulated NPU
// can; a board's runtime has no such call and leaves this null).
extern "C" const char *visiond_npu_refusal(void) __attribute__((weak));

}  // namespace

int model_init(model_info_t *m) {
    *m = model_info_t();
    std::string path;
    if (!choose_model(&path)) {
        // The log stays silent here (the file went away after the start's
        // check); the page still learns why.
        result_document_set_error("no model file");
        return -1;
    }
    result_document_set_model(model_type);

    int ret = rknn_init(&m->ctx, const_cast<char *>(path.c_str()), 0, 0, nullptr);
    if (ret != 0) {
        LOG_FAILURE(kWord, "rknn_init fail! ret=%d\n", ret);
        const char *reason = visiond_npu_refusal ? visiond_npu_refusal() : nullptr;
        if (reason && *reason) {
            LOG("rknn_init", "%s\n", reason);
            result_document_set_error("rknn_init fail! ret=" + std::to_string(ret) + ": " + reason);
        }
        return -1;
    }
    m->has_ctx = true;

    m->labels = load_labels(board_path(kLabelsPath));
    num_labels = static_cast<int>(m->labels.size());
    result_document_set_labels(m->labels);

    uint32_t classes = 0;
    if (!query_tensors(m) || !create_memories(m) || !model_classes(*m, &classes) || !bind_memories(m)) {
        model_deinit(m);
        return -1;
    }
    check_label_count(classes);
    result_document_set_model_info(model_type == 2 ? "detector" : "classifier", m->width, m->height, classes,
                                   num_labels);
    return 0;
}

void model_deinit(model_info_t *m) {
    if (m->input_mem) rknn_destroy_mem(m->ctx, m->input_mem);
    for (rknn_tensor_mem *mem : m->output_mems)
        if (mem) rknn_destroy_mem(m->ctx, mem);
    if (m->has_ctx) rknn_destroy(m->ctx);
    *m = model_info_t();
}
