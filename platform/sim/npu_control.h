// SPDX-License-Identifier: MIT
// What in-process tests may ask of the simulated NPU runtime.
//
// Runtime behaviour that callers can rely on:
// - rknn_init(&ctx, path, 0, 0, nullptr) loads a model file (model_file.h);
//   with size > 0 the model argument is the document itself. Anything that
//   is not a simulated model is refused with RKNN_ERR_MODEL_INVALID.
// - rknn_set_io_mem tells an input from an output by the record's layout:
//   NHWC is input `index` (as the input query reports it, the type may be
//   changed to uint8 or int8), NCHW or NC1HWC2 is output `index`.
//   Memory smaller than the tensor's size with stride is refused.
// - rknn_run needs input 0 bound; outputs that are not bound are skipped.
// - rknn_destroy releases every memory the context still owns.
// - Every call asks the fault list (VISIOND_SIM_FAULTS) under its own name
//   first; the model file's own faults are described in model_file.h.
// - Trace lines: "rknn_init path=P -> R" ("size=S" for a document in
//   memory), "rknn_query ctx=N cmd=0 -> R", "rknn_query ctx=N cmd=C index=I -> R",
//   "rknn_create_mem ctx=N size=S -> mem=M", "rknn_set_io_mem ctx=N mem=M
//   input=I -> R" (or output=I), "rknn_run ctx=N run=K -> R",
//   "rknn_destroy_mem ctx=N mem=M -> R", "rknn_destroy ctx=N -> R";
//   M numbers memories process-wide (0 = none), N numbers contexts.
#pragma once

#include <cstddef>

#include "model_file.h"

namespace sim {

// Contexts made by rknn_init and not yet destroyed.
size_t npu_live_contexts();

// Memories made by rknn_create_mem and not yet destroyed.
size_t npu_live_mems();

}  // namespace sim
