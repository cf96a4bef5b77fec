// SPDX-License-Identifier: MIT
#include "onnx_model.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "model_file.h"
#include "npu_tensors.h"
#include "rknn_api.h"

#ifdef VISIOND_SIM_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>
#endif

namespace sim {
namespace {

// --- the few parts of the ONNX protobuf the runtime reads itself ----------------------------
// (input names and shapes, initializer names), so that a cut or foreign
// file is refused with a clear reason before the inference library sees it.

struct Reader {
    // A cursor over bytes it does not own, so the buffer must outlive it. Reading moves p towards
    // end; once ok is false it stays false and the key loops stop.
    const uint8_t *p, *end;
    bool ok = true;

    bool more() const { return ok && p < end; }
    uint64_t varint() {
        uint64_t v = 0;
        // Seven bits per byte, lowest first, with the top bit saying that more follow: 0xAC 0x02
        // gives 44 + (2 << 7) = 300. A number that runs past the end or beyond ten bytes is an
        // error.
        for (int shift = 0; shift < 64; shift += 7) {
            if (p >= end) break;
            uint8_t b = *p++;
            v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
        ok = false;
        return 0;
    }
    // A field's key; false at the end or on malformed bytes.
    bool key(uint32_t *field, uint32_t *wire) {
        // A clean end returns false with ok still true, so a caller tests ok after its loop to
        // tell the end from damage.
        if (!more()) return false;
        // The low three bits are the wire type and the rest is the field number: 0x3A (58) is
        // field 7, wire type 2.
        uint64_t k = varint();
        *field = static_cast<uint32_t>(k >> 3);
        *wire = static_cast<uint32_t>(k & 7);
        return ok && *field != 0;
    }
    Reader sub() {
        uint64_t n = varint();
        // The length is compared with the bytes left before any pointer is moved, so a huge length
        // cannot carry p past end. On failure the caller gets an empty reader that is already
        // marked bad.
        if (!ok || n > static_cast<uint64_t>(end - p)) {
            ok = false;
            return Reader{end, end, false};
        }
        Reader r{p, p + n};
        // The parent steps over the whole nested message at once, so the child may be left half
        // read. A later failure in the child does not show in the parent; its own ok must be
        // tested.
        p += n;
        return r;
    }
    void skip(uint32_t wire) {
        // Unknown fields can be stepped over because the wire type alone gives their length: a
        // varint, eight bytes, a length-prefixed block or four bytes. Other types count as damage.
        switch (wire) {
        case 0: varint(); break;
        case 1: advance(8); break;
        case 2: sub(); break;
        case 5: advance(4); break;
        default: ok = false;
        }
    }
    void advance(size_t n) {
        if (static_cast<size_t>(end - p) < n) ok = false;
        else p += n;
    }
};

struct ValueInfo {
    std::string name;
    std::vector<int64_t> dims;  // -1: a free dimension
    std::string free_dim;       // the name of the first free one
};

struct GraphInfo {
    std::vector<ValueInfo> inputs, outputs;
    std::vector<std::string> initializers;
};

std::string read_string(Reader *r) {
    Reader s = r->sub();
    // After a failed sub() both pointers are equal, so this gives an empty string while r->ok
    // records the error.
    return std::string(reinterpret_cast<const char *>(s.p), static_cast<size_t>(s.end - s.p));
}

void read_shape(Reader r, ValueInfo *v) {
    uint32_t f, w;
    while (r.key(&f, &w)) {
        if (f == 1 && w == 2) {  // dim
            Reader d = r.sub();
            // Stays -1 when the dimension has a name instead of a number, or has neither.
            int64_t value = -1;
            uint32_t df, dw;
            while (d.key(&df, &dw)) {
                if (df == 1 && dw == 0) value = static_cast<int64_t>(d.varint());
                else if (df == 2 && dw == 2) {
                    std::string name = read_string(&d);
                    if (v->free_dim.empty()) v->free_dim = name;
                } else d.skip(dw);
            }
            // Ensures that free_dim is never empty when some dimension is free, which pick_input
            // depends on. A shape [batch, 3, 480, 640] gives dims -1, 3, 480, 640 and free_dim
            // "batch".
            if (value <= 0 && v->free_dim.empty()) v->free_dim = "?";
            v->dims.push_back(value > 0 ? value : -1);
        } else {
            r.skip(w);
        }
    }
}

// Walks down from the value to its type, the tensor type and the shape, skipping what it does not
// need, such as the element type. *ok is only ever lowered, so one flag can serve all values of a
// graph.
ValueInfo read_value_info(Reader r, bool *ok) {
    ValueInfo v;
    uint32_t f, w;
    while (r.key(&f, &w)) {
        if (f == 1 && w == 2) {
            v.name = read_string(&r);
        } else if (f == 2 && w == 2) {  // TypeProto
            Reader t = r.sub();
            uint32_t tf, tw;
            while (t.key(&tf, &tw)) {
                if (tf == 1 && tw == 2) {  // tensor_type
                    Reader tt = t.sub();
                    uint32_t xf, xw;
                    while (tt.key(&xf, &xw)) {
                        if (xf == 2 && xw == 2) read_shape(tt.sub(), &v);
                        else tt.skip(xw);
                    }
                    if (!tt.ok) *ok = false;
                } else {
                    t.skip(tw);
                }
            }
            if (!t.ok) *ok = false;
        } else {
            r.skip(w);
        }
    }
    if (!r.ok) *ok = false;
    return v;
}

std::string initializer_name(Reader r) {
    uint32_t f, w;
    while (r.key(&f, &w)) {
        // Returns at the name and leaves the rest unread, which is fine because the parent has
        // already moved past this tensor. Weight data met earlier is stepped over, not copied.
        if (f == 8 && w == 2) return read_string(&r);
        r.skip(w);
    }
    return {};
}

// false when the bytes are no complete ONNX model.
bool read_graph_info(const std::string &bytes, GraphInfo *g, std::string *reason) {
    Reader m{reinterpret_cast<const uint8_t *>(bytes.data()), reinterpret_cast<const uint8_t *>(bytes.data()) + bytes.size()};
    bool have_graph = false, ok = true;
    uint32_t f, w;
    while (m.key(&f, &w)) {
        if (f == 7 && w == 2) {
            Reader gr = m.sub();
            // Tested right after sub(), so a graph whose length runs past the end of the file does
            // not count as present.
            have_graph = m.ok;
            uint32_t gf, gw;
            while (gr.key(&gf, &gw)) {
                if (gf == 11 && gw == 2) g->inputs.push_back(read_value_info(gr.sub(), &ok));
                else if (gf == 12 && gw == 2) g->outputs.push_back(read_value_info(gr.sub(), &ok));
                else if (gf == 5 && gw == 2) g->initializers.push_back(initializer_name(gr.sub()));
                else gr.skip(gw);
            }
            if (!gr.ok) ok = false;
        } else {
            m.skip(w);
        }
    }
    // Checked before the missing graph, because a file cut inside its graph meets both conditions
    // and "cut short" is the useful answer.
    if (!m.ok || !ok) {
        *reason = "the ONNX file is cut short or corrupt (its protobuf does not parse)";
        return false;
    }
    if (!have_graph) {
        *reason = "the ONNX file holds no graph";
        return false;
    }
    return true;
}

std::string dims_text(const std::vector<int64_t> &dims) {
    std::string s;
    for (size_t i = 0; i < dims.size(); ++i) {
        if (i) s += " x ";
        s += dims[i] < 0 ? std::string("?") : std::to_string(dims[i]);
    }
    return s.empty() ? "a scalar" : s;
}

// The network's one real input (graph inputs that are weights are skipped).
bool pick_input(const GraphInfo &g, ValueInfo *in, std::string *reason) {
    // Some exporters list the weights among the graph inputs too, so names that also have an
    // initializer are dropped. The pointers refer into g.inputs, which does not change here.
    std::vector<const ValueInfo *> real;
    for (const ValueInfo &v : g.inputs)
        if (std::find(g.initializers.begin(), g.initializers.end(), v.name) == g.initializers.end()) real.push_back(&v);
    if (real.size() != 1) {
        *reason = "the network has " + std::to_string(real.size()) + " inputs; it needs one picture input 1 x 3 x H x W";
        return false;
    }
    *in = *real[0];
    // This must stay ahead of the size test: it is what rules out dimensions of -1, which would
    // pass the upper limits below and turn into huge unsigned sizes in onnx_load.
    if (!in->free_dim.empty()) {
        *reason = "input '" + in->name + "' is " + dims_text(in->dims) + " with a free size ('" + in->free_dim +
                  "'); export the model with a fixed input size, e.g. 1 x 3 x 480 x 640";
        return false;
    }
    // One to four channels are accepted, although the message asks for 3.
    if (in->dims.size() != 4 || in->dims[0] != 1 || in->dims[2] > 4096 || in->dims[3] > 4096 || in->dims[1] > 4) {
        *reason = "input '" + in->name + "' is " + dims_text(in->dims) + "; it must be a picture 1 x 3 x H x W";
        return false;
    }
    return true;
}

constexpr const char *kNeeded =
    "a detector needs three outputs, one per stride 8, 16, 32, each 1 x 3*(5+C) x H/s x W/s through the sigmoid; "
    "a classifier one output 1 x C";

}  // namespace

bool onnx_looks_like(const std::string &bytes) {
    // ModelProto field 1 (ir_version), a varint: key byte 0x08.
    return !bytes.empty() && static_cast<uint8_t>(bytes[0]) == 0x08;
}

#ifdef VISIOND_SIM_OPENCV

// The network with the buffers that every run reuses. Two threads must therefore not run the same
// object at once; rknn_run holds the context's mutex around it.
class OnnxNet {
public:
    cv::dnn::Net net;
    std::vector<std::string> out_names;
    std::vector<int> order;  // runtime output k = network output order[k]
    cv::Mat blob;            // the input, kept so a run allocates nothing
    std::vector<cv::Mat> outs;
    double forward_ms = 0.0;
};

bool onnx_supported() { return true; }

// OpenCV's thread count applies to the whole process, not just to one network.
void onnx_set_threads(int n) { cv::setNumThreads(n); }

namespace {

std::string shape_of(const cv::Mat &m) {
    std::vector<int64_t> d;
    for (int i = 0; i < m.dims; ++i) d.push_back(m.size[i]);
    return dims_text(d);
}

// The first line of an OpenCV error, short enough for a log line.
std::string short_what(const cv::Exception &e) {
    std::string s = e.err.empty() ? e.what() : e.err;
    size_t nl = s.find('\n');
    if (nl != std::string::npos) s.resize(nl);
    if (s.size() > 160) s.resize(160);
    return s;
}

// Converts interleaved bytes into the planar 0..1 floats the network takes, one full plane per
// channel. For 640 x 480, channel 1 of pixel (2, 1) lands at 307200 + 640 + 2 = 307842.
void fill_blob(OnnxNet *n, const RgbView &in, uint32_t channels) {
    float *dst = n->blob.ptr<float>();
    const size_t plane = static_cast<size_t>(in.width) * in.height;
    const uint8_t flip = in.flip_sign ? 0x80 : 0;
    const float k = 1.0f / 255.0f;
    for (uint32_t y = 0; y < in.height; ++y) {
        const uint8_t *row = in.data + y * in.row_bytes;
        float *d = dst + static_cast<size_t>(y) * in.width;
        for (uint32_t x = 0; x < in.width; ++x) {
            const uint8_t *px = row + static_cast<size_t>(x) * in.pixel_bytes;
            for (uint32_t c = 0; c < channels; ++c) {
                // A channel the picture does not have repeats its first one, so a grey picture can
                // fill several planes.
                uint8_t v = static_cast<uint8_t>(px[c < in.pixel_bytes ? c : 0] ^ flip);
                d[c * plane + x] = static_cast<float>(v) * k;
            }
        }
    }
}

int forward(OnnxNet *n) {
    // Exceptions are turned into a code here, because the callers end in a C interface that an
    // exception must not cross.
    try {
        n->net.setInput(n->blob);
        auto t0 = std::chrono::steady_clock::now();
        // Results arrive in the order of out_names, which need not be the stride order;
        // classify_form works out the mapping.
        n->net.forward(n->outs, n->out_names);
        n->forward_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    } catch (const cv::Exception &e) {
        std::fprintf(stderr, "simulated NPU: the network failed: %s\n", short_what(e).c_str());
        return RKNN_ERR_FAIL;
    }
    return RKNN_SUCC;
}

// Decides the form from the outputs of a trial run; fills the model.
bool classify_form(OnnxNet *n, SimModel *m, std::string *reason) {
    const std::vector<cv::Mat> &outs = n->outs;
    std::string found;
    for (size_t i = 0; i < outs.size(); ++i) found += (i ? ", " : "") + shape_of(outs[i]);
    found = std::to_string(outs.size()) + (outs.size() == 1 ? " output " : " outputs ") + found;

    if (outs.size() == 1) {
        const cv::Mat &o = outs[0];
        size_t total = o.total();
        // Accepts 1 x C and 1 x C x 1 x 1, which hold the same values in the same order.
        bool flat = o.size[0] == 1 && (o.dims == 2 || (o.dims == 4 && o.size[2] == 1 && o.size[3] == 1));
        if (flat && total >= 1 && total <= 4096) {
            m->kind = ModelKind::kClassifier;
            m->classes = static_cast<uint32_t>(total);
            double lo, hi;
            cv::minMaxIdx(o, &lo, &hi);
            // Values outside 0..1 on the trial input need a wider range: 16/127 per step covers
            // about -16 to 16, so 2.0 becomes step 16. Otherwise the model keeps its default zp
            // and scale.
            if (lo < -0.01 || hi > 1.01) m->zp = 0, m->scale = 16.0f / 127.0f;  // logits, not probabilities
            n->order = {0};
            return true;
        }
        *reason = "found " + found +
                  (o.dims == 3 ? " (the single-output YOLOv5 export, boxes already decoded in the network)" : "") +
                  "; " + kNeeded;
        return false;
    }
    if (outs.size() != 3) {
        *reason = "found " + found + "; " + kNeeded;
        return false;
    }
    std::vector<int> order = {0, 1, 2};
    // Sorts by height, largest first, so that position 0 is stride 8. For an input 480 high,
    // outputs with heights 15, 60 and 30 give the order {1, 2, 0}.
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return outs[a].dims == 4 && outs[b].dims == 4 && outs[a].size[2] > outs[b].size[2];
    });
    const int ch = outs[order[0]].dims == 4 ? outs[order[0]].size[1] : 0;
    // Each anchor needs its box, objectness and at least one class, so 18 channels are the
    // minimum; a first output without four dimensions gives ch = 0 and fails. Sides divisible by
    // 32 make the division by each stride exact.
    bool ok = ch % 3 == 0 && ch / 3 > 5 && m->width % 32 == 0 && m->height % 32 == 0;
    for (int k = 0; ok && k < 3; ++k) {
        const cv::Mat &o = outs[order[k]];
        const int s = static_cast<int>(kDetectorStrides[k]);
        ok = o.dims == 4 && o.size[0] == 1 && o.size[1] == ch && o.size[2] == static_cast<int>(m->height) / s &&
             o.size[3] == static_cast<int>(m->width) / s;
    }
    if (!ok) {
        *reason = "found " + found + " for input " + std::to_string(m->width) + " x " + std::to_string(m->height) +
                  "; " + kNeeded;
        return false;
    }
    // The decoder applies no activation and the detector keeps the default quantisation, so raw
    // network values would give wrong boxes without any error. The small margin allows for float
    // rounding.
    for (int k = 0; k < 3; ++k) {
        double lo, hi;
        cv::minMaxIdx(outs[order[k]], &lo, &hi);
        if (lo < -0.001 || hi > 1.001) {
            *reason = "found detector outputs with values from " + std::to_string(lo) + " to " + std::to_string(hi) +
                      "; the outputs must be through the sigmoid (0..1): export the Detect layer with sigmoid";
            return false;
        }
    }
    m->kind = ModelKind::kDetector;
    // Reverses the channel formula: 255 / 3 - 5 = 80 classes.
    m->classes = static_cast<uint32_t>(ch / 3 - 5);
    n->order = order;
    return true;
}

}  // namespace

int onnx_load(const std::string &bytes, SimModel *model, std::shared_ptr<OnnxNet> *net, std::string *reason) {
    GraphInfo g;
    ValueInfo in;
    // The small parser goes first, so that a damaged file or an unsuitable input gets a precise
    // reason instead of a general library error.
    if (!read_graph_info(bytes, &g, reason)) return RKNN_ERR_MODEL_INVALID;
    if (!pick_input(g, &in, reason)) return RKNN_ERR_MODEL_INVALID;

    auto n = std::make_shared<OnnxNet>();
    // The reason goes to the caller; OpenCV's own error lines would repeat it.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    try {
        n->net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
        n->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        n->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        n->out_names = n->net.getUnconnectedOutLayersNames();
    } catch (const cv::Exception &e) {
        *reason = "OpenCV cannot read the ONNX network: " + short_what(e);
        return RKNN_ERR_MODEL_INVALID;
    }
    if (n->net.empty() || n->out_names.empty()) {
        *reason = "the ONNX network has no layers or no outputs";
        return RKNN_ERR_MODEL_INVALID;
    }
    // Built locally and copied out only at the end, so a refused file leaves the caller's model
    // unchanged.
    SimModel m;
    m.channels = static_cast<uint32_t>(in.dims[1]);
    m.height = static_cast<uint32_t>(in.dims[2]);
    m.width = static_cast<uint32_t>(in.dims[3]);
    // Rows carry no padding, so the input buffer needs exactly height x width x channels bytes.
    m.width_stride = m.width;
    const int shape[4] = {1, static_cast<int>(m.channels), static_cast<int>(m.height), static_cast<int>(m.width)};
    n->blob.create(4, shape, CV_32F);
    // A uniform mid-grey picture is enough for the trial run, which reveals the real output shapes
    // and value ranges that classify_form judges.
    n->blob.setTo(cv::Scalar(0.5));
    if (forward(n.get()) != RKNN_SUCC) {
        *reason = "the ONNX network does not run on a " + dims_text({1, shape[1], shape[2], shape[3]}) + " input";
        return RKNN_ERR_MODEL_INVALID;
    }
    if (!classify_form(n.get(), &m, reason)) return RKNN_ERR_MODEL_INVALID;
    // The model shares ownership of the network, so it lives as long as some copy of the model
    // does, even after the caller drops *net.
    m.onnx = n;
    *model = m;
    *net = n;
    return RKNN_SUCC;
}

int onnx_run(OnnxNet *n, const SimModel &m, const RgbView &input, int8_t *const *outputs, uint32_t count) {
    fill_blob(n, input, m.channels);
    if (int rc = forward(n)) return rc;
    for (uint32_t k = 0; k < count && k < n->order.size(); ++k) {
        int8_t *dst = outputs[k];
        // Outputs without memory are skipped, but the network has still computed them.
        if (!dst) continue;
        const OutputShape s = written_shape(m, k);
        const cv::Mat &o = n->outs[static_cast<size_t>(n->order[k])];
        const float *src = o.ptr<float>();
        const size_t plane = static_cast<size_t>(s.height) * s.width;
        // Slots that belong to no channel are filled with the zero point, which dequantises to 0.
        const int8_t pad = static_cast<int8_t>(m.zp);
        // Quantise and pack: channel c of pixel p goes to group c / C2, slot c % C2.
        for (uint32_t g = 0; g < s.c1; ++g) {
            int8_t *group = dst + static_cast<size_t>(g) * plane * s.c2;
            for (uint32_t slot = 0; slot < s.c2; ++slot) {
                // With C2 = 16, channel 20 is slot 4 of group 1, and its pixel 3 is written at
                // plane * 16 + 3 * 16 + 4.
                const uint32_t c = g * s.c2 + slot;
                int8_t *d = group + slot;
                // Happens only in the last group: with 255 channels and C2 = 16 it is slot 15 of
                // group 15. Without this test the read would run past the network's output.
                if (c >= s.channels) {
                    for (size_t p = 0; p < plane; ++p) d[p * s.c2] = pad;
                    continue;
                }
                const float *plane_src = src + static_cast<size_t>(c) * plane;
                // The source plane is contiguous, while the target advances C2 bytes per pixel
                // because the channels of a group lie side by side.
                for (size_t p = 0; p < plane; ++p) d[p * s.c2] = quantise(plane_src[p], m.zp, m.scale);
            }
        }
    }
    return RKNN_SUCC;
}

double onnx_last_forward_ms(const OnnxNet *n) { return n ? n->forward_ms : 0.0; }

#else  // no OpenCV: ONNX files are recognised and refused with the reason

class OnnxNet {};

bool onnx_supported() { return false; }

void onnx_set_threads(int) {}

int onnx_load(const std::string &bytes, SimModel *, std::shared_ptr<OnnxNet> *, std::string *reason) {
    GraphInfo g;
    // The file is still parsed here, so a damaged one is reported as damaged and not blamed on the
    // build. The model and network arguments are left untouched.
    if (!read_graph_info(bytes, &g, reason)) return RKNN_ERR_MODEL_INVALID;
    *reason = "this simulated board was built without OpenCV's DNN module, so it cannot run ONNX models";
    return RKNN_ERR_MODEL_INVALID;
}

// Since onnx_load never succeeds in this build, no network exists that could be passed here.
int onnx_run(OnnxNet *, const SimModel &, const RgbView &, int8_t *const *, uint32_t) { return RKNN_ERR_FAIL; }

double onnx_last_forward_ms(const OnnxNet *) { return 0.0; }

#endif

}  // namespace sim
