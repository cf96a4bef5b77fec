// Model set-up and teardown on the program thread.
#include <unistd.h>

#include <cstring>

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
        return -1;
    }
    m->has_ctx = true;

    m->labels = load_labels(board_path(kLabelsPath));
    num_labels = static_cast<int>(m->labels.size());
    result_document_set_labels(m->labels);

    if (!query_tensors(m) || !create_memories(m) || !bind_memories(m)) {
        model_deinit(m);
        return -1;
    }
    return 0;
}

void model_deinit(model_info_t *m) {
    if (m->input_mem) rknn_destroy_mem(m->ctx, m->input_mem);
    for (rknn_tensor_mem *mem : m->output_mems)
        if (mem) rknn_destroy_mem(m->ctx, mem);
    if (m->has_ctx) rknn_destroy(m->ctx);
    *m = model_info_t();
}
