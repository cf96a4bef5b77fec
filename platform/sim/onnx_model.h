// SPDX-License-Identifier: MIT
// ONNX models behind the simulated NPU: a model file that holds an ONNX
// network instead of a simulated model document is run with OpenCV's DNN
// module. The runtime reports the network's real input size and outputs;
// each run feeds it the RGB picture the 2-D accelerator wrote (as R, G, B
// in 0..1, NCHW float), quantises every float output to int8 with the zero
// point and scale its attribute records report, and writes it in the NPU's
// packed layout (NC1HWC2), so the service's conversion, decoder and stages
// see what they see on the board.
//
// Forms accepted (anything else is refused with a reason):
// - detector: three outputs, one per stride 8, 16, 32, each
//   1 x 3*(5+C) x H/s x W/s, already through the sigmoid (values 0..1);
// - classifier: one output of C values (1 x C or 1 x C x 1 x 1).
// Input: one 1 x 3 x H x W tensor of a fixed size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "npu_regions.h"

namespace sim {

struct SimModel;
class OnnxNet;

// Whether this build can run ONNX models (OpenCV's DNN module was found).
bool onnx_supported();

// Whether the bytes start like a serialised ONNX model (a protobuf message
// whose first field is the IR version).
bool onnx_looks_like(const std::string &bytes);

// Loads the network from the file's bytes and fills the model's kind, input
// size, classes and output quantisation from what the network really is.
// RKNN_SUCC, or an RKNN error code with the reason in *reason.
int onnx_load(const std::string &bytes, SimModel *model, std::shared_ptr<OnnxNet> *net, std::string *reason);

// One inference: the RGB picture in, the packed int8 outputs written
// (outputs[k] may be nullptr when not bound). RKNN_SUCC or an error code.
int onnx_run(OnnxNet *net, const SimModel &model, const RgbView &input, int8_t *const *outputs, uint32_t count);

// Threads the inference library may use (process-wide).
void onnx_set_threads(int n);

// Milliseconds the network itself took in the last run (the benchmark
// compares it with the whole call).
double onnx_last_forward_ms(const OnnxNet *net);

}  // namespace sim
