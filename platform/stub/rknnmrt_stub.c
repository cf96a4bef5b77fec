// SPDX-License-Identifier: MIT
/* rknn_api.h as librknnmrt.so: every function aborts, naming itself. */
#include "rknn_api.h"

#include "platform_stub.h"

// Gives the linker a definition for each rknn call used by the program, with no model runtime
// behind it. The first call made ends the process through platform_stub_called(), so no context is
// ever created and no order of calls matters.
int rknn_init(rknn_context *context, void *model, uint32_t size, uint32_t flag, rknn_init_extend *extend) {
    platform_stub_called("rknn_init");
}

int rknn_query(rknn_context context, rknn_query_cmd cmd, void *info, uint32_t size) {
    platform_stub_called("rknn_query");
}

// No return statement is needed, because the helper is _Noreturn; a caller never gets a null
// pointer to test.
rknn_tensor_mem * rknn_create_mem(rknn_context context, uint32_t size) {
    platform_stub_called("rknn_create_mem");
}

int rknn_set_io_mem(rknn_context context, rknn_tensor_mem *mem, rknn_tensor_attr *attr) {
    platform_stub_called("rknn_set_io_mem");
}

int rknn_run(rknn_context context, rknn_run_extend *extend) {
    platform_stub_called("rknn_run");
}

int rknn_destroy_mem(rknn_context context, rknn_tensor_mem *mem) {
    platform_stub_called("rknn_destroy_mem");
}

int rknn_destroy(rknn_context context) {
    platform_stub_called("rknn_destroy");
}
