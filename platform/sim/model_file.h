// SPDX-License-Identifier: MIT
// Simulated model files: a JSON document that describes a detector or a
// classifier for the simulated NPU runtime, and the faults it should show.
//
// {
//   "sim_model": "detector" | "classifier",
//   "input": { "width": 640, "height": 480, "channels": 3,
//              "width_stride": 640, "type": "int8" | "uint8" },
//   "classes": 6,                      // detector: C; classifier: K scores
//   "quant": { "zp": -128, "scale": 0.00392157 },
//   "c2": 16,                          // channels packed together (native)
//   "faults": {
//     "init": -6,                      // rknn_init fails with this code
//     "run": -1, "run_at": 30,         // rknn_run fails from run N on
//     "query_output": -1,              // output attribute queries fail once
//     "query_output_at": 10,           //   N runs have been made (0: always)
//     "inputs": 0, "outputs": 0,       // counts reported by the count query
//     "native_fmt": 0                  // native layout reported; outputs
//   }                                  //   are then written plain (NCHW)
// }
//
// Every field but "sim_model" is optional (defaults as above, width_stride
// = width, type int8, c2 16, run_at 1, query_output_at 0, no faults).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace sim {

class OnnxNet;

enum class ModelKind { kDetector, kClassifier };

struct ModelFaults {
    int32_t init = 0;             // rknn_init result, 0 = loads
    int32_t run = 0;              // rknn_run result from run number run_at on
    uint32_t run_at = 1;          // 1-based run number
    int32_t query_output = 0;     // output attr query result once runs >= query_output_at
    uint32_t query_output_at = 0;
    int32_t inputs = -1;          // reported input count, -1 = the real one
    int32_t outputs = -1;         // reported output count, -1 = the real one
    int32_t native_fmt = -1;      // reported native layout, -1 = NC1HWC2
};

struct SimModel {
    ModelKind kind = ModelKind::kDetector;
    uint32_t width = 640;
    uint32_t height = 480;
    uint32_t channels = 3;
    uint32_t width_stride = 0;  // 0 = width
    bool input_uint8 = false;   // declared input type: uint8 or int8
    uint32_t classes = 6;
    int32_t zp = -128;
    float scale = 1.0f / 255.0f;
    uint32_t c2 = 16;
    ModelFaults faults;
    // An ONNX network (onnx_model.h) that runs in place of the simulated
    // detector or classifier; the fields above then describe it.
    std::shared_ptr<OnnxNet> onnx;
};

// Parses a model document. Returns 0, or an RKNN error code when the text is
// not a simulated model (not JSON, no "sim_model") or a field is out of range.
int parse_sim_model(const std::string &text, SimModel *model);

// The JSON document of a model (what write_sim_model stores).
std::string sim_model_json(const SimModel &model);

// Writes the document to path; false when the file cannot be written.
bool write_sim_model(const std::string &path, const SimModel &model);

// The width stride the model reports (width_stride, or width when 0).
inline uint32_t model_width_stride(const SimModel &m) { return m.width_stride ? m.width_stride : m.width; }

}  // namespace sim
