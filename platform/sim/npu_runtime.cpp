// SPDX-License-Identifier: MIT
// The simulated NPU runtime's calls (rknn_api.h). Each consults the fault
// list first, then checks its arguments as a real runtime would, and
// appends one trace line.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "npu_context.h"
#include "npu_control.h"
#include "npu_tensors.h"
#include "onnx_model.h"
#include "rknn_api.h"
#include "sim_faults.h"
#include "sim_trace.h"

namespace sim {
namespace {

// Answers the NPU runtime's C calls from simulated models kept in reference-counted contexts. A
// call first asks the fault list for an injected error, then looks up its context, does its work
// under that context's mutex and writes a trace line whether it succeeded or not. Memory must be
// created on a context before it can be bound, and the input must be bound before a run. The
// reason for a refused model is kept per thread, so it has to be read on the thread that called
// rknn_init.
constexpr size_t kMaxModelBytes = 1 << 20;    // a simulated model is a small JSON file
constexpr size_t kMaxOnnxBytes = 256u << 20;  // an ONNX network, weights included

// Why the last rknn_init of this thread refused its model (empty: it did
// not, or the code says it all).
thread_local std::string t_refusal;

// Gives the handle the exact type that %llu expects in the trace calls, whatever integer type
// rknn_context is.
unsigned long long ull(rknn_context c) { return static_cast<unsigned long long>(c); }

// The start of a call on a context: the fault list first, then the context
// itself. 0 with *ctx set, or the code the call fails with.
int enter_call(const char *call, rknn_context context, std::shared_ptr<NpuContext> *ctx) {
    // An injected fault wins even over a bad handle, and then *ctx stays empty.
    int rc = fault(call);
    if (rc != 0) return rc;
    *ctx = context_find(context);
    return *ctx ? 0 : RKNN_ERR_CTX_INVALID;
}

int read_model_file(const char *path, std::string *text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        t_refusal = std::string("cannot open the model file ") + path;
        return RKNN_ERR_FAIL;
    }
    // Read one byte past the limit at most.
    in.seekg(0, std::ios::end);
    // tellg gives -1 when the position cannot be found, and that is refused here before it can
    // become a length for resize.
    std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0 || static_cast<uint64_t>(size) > kMaxOnnxBytes) {
        t_refusal = "the model file is larger than 256 MB";
        return RKNN_ERR_MODEL_INVALID;
    }
    text->resize(static_cast<size_t>(size));
    in.read(&(*text)[0], static_cast<std::streamsize>(text->size()));
    // A short read sets the stream's eof and fail bits but not bad, so the byte count is compared
    // as well, for instance for a file that shrank after it was measured.
    if (in.bad() || static_cast<std::streamoff>(in.gcount()) != size) {
        t_refusal = std::string("cannot read the model file ") + path;
        return RKNN_ERR_FAIL;
    }
    return RKNN_SUCC;
}

// The simulated NPU computes on this many threads (VISIOND_SIM_NPU_THREADS,
// default 1: the NPU is one unit beside the CPU cores).
void set_npu_threads_once() {
    // The variable is read at the first ONNX load of the process; changing it later has no effect.
    static std::once_flag once;
    std::call_once(once, [] {
        const char *v = std::getenv("VISIOND_SIM_NPU_THREADS");
        // Text that is no number gives 0 and so one thread; 200 is cut to 64.
        long n = v && *v ? std::strtol(v, nullptr, 10) : 1;
        onnx_set_threads(n < 1 ? 1 : n > 64 ? 64 : static_cast<int>(n));
    });
}

// A size of 0 means that model points to a path; any other size means it points to the model's
// bytes. The handle is cleared before anything can fail, so a refused model leaves 0 in *context.
int load_model(rknn_context *context, void *model, uint32_t size) {
    if (!context || !model) return RKNN_ERR_PARAM_INVALID;
    *context = 0;
    std::string text;
    if (size == 0) {
        if (int rc = read_model_file(static_cast<const char *>(model), &text)) return rc;
    } else {
        if (size > kMaxOnnxBytes) return RKNN_ERR_MODEL_INVALID;
        text.assign(static_cast<const char *>(model), size);
    }
    SimModel m;
    if (onnx_looks_like(text)) {
        std::shared_ptr<OnnxNet> net;
        // Has to come before onnx_load, which already runs the network once as a trial.
        set_npu_threads_once();
        if (int rc = onnx_load(text, &m, &net, &t_refusal)) return rc;
    } else {
        // The small limit can only be applied once ONNX is ruled out, because both kinds arrive
        // through the same buffer. It keeps a large foreign file away from the JSON parser.
        if (text.size() > kMaxModelBytes) {
            t_refusal = "the model file is neither a simulated model (a small JSON file) nor an ONNX model";
            return RKNN_ERR_MODEL_INVALID;
        }
        if (int rc = parse_sim_model(text, &m)) {
            t_refusal = text.compare(0, 4, "RKNN") == 0
                            ? "a model converted for the board's NPU: the simulated board runs simulated models "
                              "and ONNX models"
                            : "the model file is neither a valid simulated model (JSON) nor an ONNX model";
            return rc;
        }
        // The model itself may ask for its init to fail. It parsed correctly, so t_refusal stays
        // empty and no context is created.
        if (m.faults.init) return m.faults.init;
    }
    *context = context_add(m)->handle;
    return RKNN_SUCC;
}

// A negative value means no override. An override of 0 is a real one: the model then reports no
// inputs and each input attribute query is refused.
uint32_t reported_inputs(const SimModel &m) { return m.faults.inputs >= 0 ? static_cast<uint32_t>(m.faults.inputs) : 1; }

uint32_t reported_outputs(const SimModel &m) {
    return m.faults.outputs >= 0 ? static_cast<uint32_t>(m.faults.outputs) : output_count(m);
}

int query_attr(NpuContext *ctx, rknn_query_cmd cmd, rknn_tensor_attr *attr) {
    const SimModel &m = ctx->model;
    if (cmd == RKNN_QUERY_INPUT_ATTR) {
        // The caller passes the wanted index inside the record to be filled. It is handed on by
        // value, because the fill functions clear the record first.
        if (attr->index >= reported_inputs(m)) return RKNN_ERR_PARAM_INVALID;
        fill_input_attr(m, attr->index, attr);
        return RKNN_SUCC;
    }
    // Lets output queries start failing in mid-life: with query_output_at = 3 they work until the
    // third run has been counted and fail from then on. Input queries are not affected.
    if (m.faults.query_output && ctx->runs >= m.faults.query_output_at) return m.faults.query_output;
    if (attr->index >= reported_outputs(m)) return RKNN_ERR_PARAM_INVALID;
    fill_output_attr(m, attr->index, cmd == RKNN_QUERY_NATIVE_OUTPUT_ATTR, attr);
    return RKNN_SUCC;
}

int query(NpuContext *ctx, rknn_query_cmd cmd, void *info, uint32_t size) {
    if (!info) return RKNN_ERR_PARAM_INVALID;
    switch (cmd) {
    case RKNN_QUERY_IN_OUT_NUM: {
        // The caller's size is checked before info is cast, so a buffer too small for the record
        // is never written to.
        if (size < sizeof(rknn_input_output_num)) return RKNN_ERR_PARAM_INVALID;
        auto *num = static_cast<rknn_input_output_num *>(info);
        num->n_input = reported_inputs(ctx->model);
        num->n_output = reported_outputs(ctx->model);
        return RKNN_SUCC;
    }
    case RKNN_QUERY_INPUT_ATTR:
    case RKNN_QUERY_OUTPUT_ATTR:
    case RKNN_QUERY_NATIVE_OUTPUT_ATTR:
        if (size < sizeof(rknn_tensor_attr)) return RKNN_ERR_PARAM_INVALID;
        return query_attr(ctx, cmd, static_cast<rknn_tensor_attr *>(info));
    }
    return RKNN_ERR_PARAM_INVALID;
}

int bind_input(NpuContext *ctx, rknn_tensor_mem *mem, const rknn_tensor_attr *attr) {
    if (attr->index != 0) return RKNN_ERR_PARAM_INVALID;
    if (attr->type != RKNN_TENSOR_UINT8 && attr->type != RKNN_TENSOR_INT8) return RKNN_ERR_INPUT_INVALID;
    // Sizes are checked only here, at binding; a run uses the buffer without checking again. The
    // need is counted with rows at the width stride, so it can exceed height x width x channels.
    if (mem->size < input_bytes(ctx->model)) return RKNN_ERR_PARAM_INVALID;
    ctx->input = mem;
    // The type given at binding, not the one the model declares, decides whether a run flips the
    // sign bit of the pixels.
    ctx->input_int8 = attr->type == RKNN_TENSOR_INT8;
    return RKNN_SUCC;
}

int bind_output(NpuContext *ctx, rknn_tensor_mem *mem, const rknn_tensor_attr *attr) {
    if (attr->index >= ctx->outputs.size()) return RKNN_ERR_PARAM_INVALID;
    // Measured with written_shape, the layout a run really writes, so padding slots in the last
    // channel group are included.
    if (mem->size < native_bytes(written_shape(ctx->model, attr->index))) return RKNN_ERR_PARAM_INVALID;
    ctx->outputs[attr->index] = mem;
    return RKNN_SUCC;
}

int set_io_mem(NpuContext *ctx, rknn_tensor_mem *mem, const rknn_tensor_attr *attr) {
    // Only memory known to this context may be bound. The tensor format then decides the role:
    // NHWC is the input, the other two accepted formats are outputs.
    if (!mem || !attr || !mem_find(ctx, mem)) return RKNN_ERR_PARAM_INVALID;
    if (attr->fmt == RKNN_TENSOR_NHWC) return bind_input(ctx, mem, attr);
    if (attr->fmt == RKNN_TENSOR_NCHW || attr->fmt == RKNN_TENSOR_NC1HWC2) return bind_output(ctx, mem, attr);
    return RKNN_ERR_PARAM_INVALID;
}

// Gives 0 for memory the context does not know. The trace prints that, and rknn_destroy_mem relies
// on it to refuse a foreign pointer.
uint32_t mem_id(NpuContext *ctx, const rknn_tensor_mem *mem) {
    NpuMem *m = ctx ? mem_find(ctx, mem) : nullptr;
    return m ? m->id : 0;
}

}  // namespace

size_t npu_live_contexts() { return context_count(); }
size_t npu_live_mems() { return mem_count(); }

}  // namespace sim

using sim::NpuContext;

// The reason the last rknn_init on the calling thread refused its model, or
// "". The service asks for it when it is linked with this runtime (a board's
// runtime has no such call).
extern "C" const char *visiond_npu_refusal(void) { return sim::t_refusal.c_str(); }

int rknn_init(rknn_context *context, void *model, uint32_t size, uint32_t flag, rknn_init_extend *extend) {
    // Cleared before the fault check, so a reason left by an earlier call cannot be taken for this
    // one's. The flag and extend arguments are ignored.
    sim::t_refusal.clear();
    int rc = sim::fault("rknn_init");
    if (rc == 0)
        rc = sim::load_model(context, model, size);
    else if (context)
        *context = 0;
    if (size == 0)
        sim::trace("rknn_init path=%s -> %d", model ? static_cast<const char *>(model) : "(null)", rc);
    else
        sim::trace("rknn_init size=%u -> %d", size, rc);
    return rc;
}

int rknn_query(rknn_context context, rknn_query_cmd cmd, void *info, uint32_t size) {
    std::shared_ptr<NpuContext> ctx;
    int rc = sim::enter_call("rknn_query", context, &ctx);
    if (rc == 0) {
        // The shared pointer keeps the context alive should another thread destroy the handle
        // meanwhile; the mutex keeps calls on the same context apart.
        std::lock_guard<std::mutex> lock(ctx->mtx);
        rc = sim::query(ctx.get(), cmd, info, size);
    }
    // The index is read for the trace only when info is large enough to be an attribute record.
    // The in/out count query uses a different record without an index.
    if (cmd == RKNN_QUERY_IN_OUT_NUM || !info || size < sizeof(rknn_tensor_attr))
        sim::trace("rknn_query ctx=%llu cmd=%d -> %d", sim::ull(context), static_cast<int>(cmd), rc);
    else
        sim::trace("rknn_query ctx=%llu cmd=%d index=%u -> %d", sim::ull(context), static_cast<int>(cmd),
                   static_cast<rknn_tensor_attr *>(info)->index, rc);
    return rc;
}

// There is no error code to return, so an injected fault and an unknown context both give nullptr,
// traced as mem=0.
rknn_tensor_mem *rknn_create_mem(rknn_context context, uint32_t size) {
    rknn_tensor_mem *mem = nullptr;
    uint32_t id = 0;
    if (sim::fault("rknn_create_mem") == 0) {
        if (auto ctx = sim::context_find(context)) {
            std::lock_guard<std::mutex> lock(ctx->mtx);
            mem = sim::mem_create(ctx.get(), size);
            id = sim::mem_id(ctx.get(), mem);
        }
    }
    sim::trace("rknn_create_mem ctx=%llu size=%u -> mem=%u", sim::ull(context), size, id);
    return mem;
}

int rknn_set_io_mem(rknn_context context, rknn_tensor_mem *mem, rknn_tensor_attr *attr) {
    std::shared_ptr<NpuContext> ctx;
    uint32_t id = 0;
    int rc = sim::enter_call("rknn_set_io_mem", context, &ctx);
    if (rc == 0) {
        std::lock_guard<std::mutex> lock(ctx->mtx);
        // Looked up before binding, so the trace names the memory even when the binding is
        // refused.
        id = sim::mem_id(ctx.get(), mem);
        rc = sim::set_io_mem(ctx.get(), mem, attr);
    }
    const char *role = attr && attr->fmt == RKNN_TENSOR_NHWC ? "input" : "output";
    sim::trace("rknn_set_io_mem ctx=%llu mem=%u %s=%u -> %d", sim::ull(context), id, role, attr ? attr->index : 0u, rc);
    return rc;
}

int rknn_run(rknn_context context, rknn_run_extend *extend) {
    std::shared_ptr<NpuContext> ctx;
    unsigned long long run = 0;
    int rc = sim::enter_call("rknn_run", context, &ctx);
    if (rc == 0) {
        std::lock_guard<std::mutex> lock(ctx->mtx);
        // Counted before the fault test, so run_at counts from 1: with run_at = 3 the first two
        // runs work, and the third and all later ones return the fault. Failed runs count as well.
        run = ++ctx->runs;
        const sim::ModelFaults &f = ctx->model.faults;
        rc = f.run && run >= f.run_at ? f.run : sim::run_model(ctx.get());
    }
    sim::trace("rknn_run ctx=%llu run=%llu -> %d", sim::ull(context), run, rc);
    return rc;
}

int rknn_destroy_mem(rknn_context context, rknn_tensor_mem *mem) {
    std::shared_ptr<NpuContext> ctx;
    uint32_t id = 0;
    int rc = sim::enter_call("rknn_destroy_mem", context, &ctx);
    if (rc == 0) {
        std::lock_guard<std::mutex> lock(ctx->mtx);
        id = sim::mem_id(ctx.get(), mem);
        // An unknown pointer stops here and is not passed on to mem_destroy.
        if (id == 0)
            rc = RKNN_ERR_PARAM_INVALID;
        else
            sim::mem_destroy(ctx.get(), mem);
    }
    sim::trace("rknn_destroy_mem ctx=%llu mem=%u -> %d", sim::ull(context), id, rc);
    return rc;
}

int rknn_destroy(rknn_context context) {
    int rc = sim::fault("rknn_destroy");
    if (rc == 0) {
        // The handle is removed first, so later calls cannot find the context; taking the mutex
        // then waits for a call still in progress before the memories go. An injected fault skips
        // all this and leaves the context usable.
        std::shared_ptr<NpuContext> ctx = sim::context_remove(context);
        if (!ctx) {
            rc = RKNN_ERR_CTX_INVALID;
        } else {
            std::lock_guard<std::mutex> lock(ctx->mtx);
            sim::mem_destroy_all(ctx.get());
        }
    }
    sim::trace("rknn_destroy ctx=%llu -> %d", sim::ull(context), rc);
    return rc;
}
