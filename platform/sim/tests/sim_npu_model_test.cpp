// SPDX-License-Identifier: MIT
// Loading simulated models: what rknn_init refuses, what the queries
// report, how memories are made, bound and released, and the trace.
#include <gtest/gtest.h>

#include <fstream>

#include "npu_control.h"
#include "sim_faults.h"
#include "sim_memory.h"
#include "sim_npu_helpers.h"
#include "sim_trace.h"

namespace {

// Checks the simulated NPU runtime from load to unload: the files it refuses, the layouts it
// reports, the memories it accepts for binding and the trace it leaves. Tests write a model file
// into a directory of their own, load it directly or through LoadedModel, and compare result codes
// and records. Contexts, memories and blocks are counted for the whole process, so a test has to
// release what it made or TearDown fails it. TearDown runs after the test body's locals are gone,
// so a LoadedModel there has already been released.
class NpuModel : public ::testing::Test {
  protected:
    void SetUp() override { sim::faults_set(""); }
    void TearDown() override {
        EXPECT_EQ(sim::npu_live_contexts(), 0u);
        EXPECT_EQ(sim::npu_live_mems(), 0u);
        EXPECT_EQ(sim::mem_live_blocks(), 0u);
    }
    std::string write(const std::string &name, const std::string &bytes) {
        std::string path = dir_.file(name);
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before the path is used.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string model(const sim::SimModel &m) {
        // Each call writes the same file name, so a later model replaces an earlier one. That does
        // not affect contexts already loaded by the tests here.
        std::string path = dir_.file("m.rknn");
        EXPECT_TRUE(sim::write_sim_model(path, m));
        return path;
    }
    static int init(rknn_context *ctx, const std::string &path) {
        // A size of 0 makes the first pointer a path; any other size makes it the model document
        // itself.
        return rknn_init(ctx, const_cast<char *>(path.c_str()), 0, 0, nullptr);
    }
    npu_test::TempDir dir_;
};

TEST_F(NpuModel, InitRefusesWhatIsNoSimulatedModel) {
    struct Case {
        const char *what;
        std::string bytes;
        int code;
    };
    const char vendor_bytes[] = "RKNN\0\0\0\x01\x7f\x45\x4c\x46{\"sim_model\":\"detector\"}";
    // The explicit length keeps the zero bytes inside the array and drops only the terminator.
    // Built from the pointer alone, the string would end at the first zero byte and lose the JSON
    // text that must not get the file accepted.
    const std::string vendor(vendor_bytes, sizeof vendor_bytes - 1);
    // Each document breaks one rule. The oversized one is a valid document behind 1048576 spaces,
    // which JSON allows, so only its length can get it refused. The last two are well formed and
    // choose their own error code.
    const std::vector<Case> cases = {
        {"plain text", "this is no model", RKNN_ERR_MODEL_INVALID},
        {"vendor binary", vendor, RKNN_ERR_MODEL_INVALID},
        {"JSON without sim_model", R"({"input":{"width":640}})", RKNN_ERR_MODEL_INVALID},
        {"unknown kind", R"({"sim_model":"segmenter"})", RKNN_ERR_MODEL_INVALID},
        {"JSON array", R"(["sim_model"])", RKNN_ERR_MODEL_INVALID},
        {"zero width", R"({"sim_model":"detector","input":{"width":0}})", RKNN_ERR_MODEL_INVALID},
        {"stride below width", R"({"sim_model":"detector","input":{"width_stride":600}})", RKNN_ERR_MODEL_INVALID},
        {"width as text", R"({"sim_model":"classifier","input":{"width":"224"}})", RKNN_ERR_MODEL_INVALID},
        {"zero scale", R"({"sim_model":"classifier","quant":{"scale":0}})", RKNN_ERR_MODEL_INVALID},
        {"more outputs than real", R"({"sim_model":"classifier","faults":{"outputs":2}})", RKNN_ERR_MODEL_INVALID},
        {"over a mebibyte", std::string(1 << 20, ' ') + R"({"sim_model":"detector"})", RKNN_ERR_MODEL_INVALID},
        {"init fault", R"({"sim_model":"detector","faults":{"init":-6}})", -6},
        {"init fault, own code", R"({"sim_model":"classifier","faults":{"init":-42}})", -42},
    };
    for (const Case &c : cases) {
        // The handle starts non-zero so that the check for 0 proves a failed init overwrites it.
        rknn_context ctx = 77;
        std::string path = write("bad.rknn", c.bytes);
        // Clearing here, once per case, is what allows exactly one trace line to be expected after
        // the call.
        sim::trace_clear();
        EXPECT_EQ(init(&ctx, path), c.code) << c.what;
        EXPECT_EQ(ctx, 0u) << c.what;
        ASSERT_EQ(sim::trace_lines().size(), 1u);
        EXPECT_EQ(sim::trace_lines()[0], "rknn_init path=" + path + " -> " + std::to_string(c.code)) << c.what;
    }
    rknn_context ctx = 0;
    // A file that cannot be opened has a different code from one that opens but holds no valid
    // model.
    EXPECT_EQ(init(&ctx, dir_.file("missing.rknn")), RKNN_ERR_FAIL);
    EXPECT_EQ(rknn_init(nullptr, const_cast<char *>("x"), 0, 0, nullptr), RKNN_ERR_PARAM_INVALID);
}

TEST_F(NpuModel, InitTakesTheDocumentItselfWhenASizeIsGiven) {
    std::string doc = sim::sim_model_json(sim::SimModel{});
    rknn_context ctx = 0;
    ASSERT_EQ(rknn_init(&ctx, &doc[0], static_cast<uint32_t>(doc.size()), 0, nullptr), 0);
    EXPECT_NE(ctx, 0u);
    EXPECT_EQ(sim::npu_live_contexts(), 1u);
    EXPECT_EQ(rknn_destroy(ctx), 0);
    // A destroyed handle is recognised as invalid, so a second destroy is an error result.
    EXPECT_EQ(rknn_destroy(ctx), RKNN_ERR_CTX_INVALID);
}

TEST_F(NpuModel, DemoModelsLoad) {
    std::string here = __FILE__;
    // The root of the source tree is whatever precedes the tests' directory in the compiled file
    // name, so the models are read from the sources and not from the working directory.
    std::string models = here.substr(0, here.rfind("/platform/sim/tests/")) + "/board/models/";
    for (const char *name : {"yolov5.rknn", "mobilenet.rknn"}) {
        rknn_context ctx = 0;
        ASSERT_EQ(init(&ctx, models + name), 0) << name;
        rknn_destroy(ctx);
    }
}

void expect_dims(const rknn_tensor_attr &a, std::vector<uint32_t> dims) {
    // A wrong count ends the helper before the loop, which would otherwise index past the shorter
    // side.
    ASSERT_EQ(a.n_dims, dims.size());
    for (size_t i = 0; i < dims.size(); ++i) EXPECT_EQ(a.dims[i], dims[i]) << "dim " << i;
}

TEST_F(NpuModel, DetectorQueriesReportInputPlainAndNativeLayouts) {
    npu_test::LoadedModel m(model(sim::SimModel{}));
    rknn_input_output_num num{};
    ASSERT_EQ(rknn_query(m.ctx, RKNN_QUERY_IN_OUT_NUM, &num, sizeof num), 0);
    EXPECT_EQ(num.n_input, 1u);
    EXPECT_EQ(num.n_output, 3u);

    // A fresh record is queried because LoadedModel has already changed its own copy to uint8.
    // This one still shows the declared int8.
    rknn_tensor_attr in{};
    ASSERT_EQ(rknn_query(m.ctx, RKNN_QUERY_INPUT_ATTR, &in, sizeof in), 0);
    expect_dims(in, {1, 480, 640, 3});
    EXPECT_EQ(in.fmt, static_cast<uint32_t>(RKNN_TENSOR_NHWC));
    EXPECT_EQ(in.type, static_cast<uint32_t>(RKNN_TENSOR_INT8));
    EXPECT_EQ(in.size, 640u * 480 * 3);
    EXPECT_EQ(in.size_with_stride, 640u * 480 * 3);
    EXPECT_EQ(in.w_stride, 640u);

    // Height comes before width, for cells of 8, 16 and 32 pixels: 480 / 8 = 60 and 640 / 8 = 80.
    const uint32_t grids[3][2] = {{60, 80}, {30, 40}, {15, 20}};
    for (uint32_t k = 0; k < 3; ++k) {
        rknn_tensor_attr plain{}, native{};
        plain.index = native.index = k;
        ASSERT_EQ(rknn_query(m.ctx, RKNN_QUERY_OUTPUT_ATTR, &plain, sizeof plain), 0);
        ASSERT_EQ(rknn_query(m.ctx, RKNN_QUERY_NATIVE_OUTPUT_ATTR, &native, sizeof native), 0);
        // The 33 channels are three anchors of 11 values each, so the first output has 33 * 60 *
        // 80 = 158400 elements.
        const uint32_t h = grids[k][0], w = grids[k][1], elems = 33 * h * w;
        expect_dims(plain, {1, 33, h, w});
        EXPECT_EQ(plain.fmt, static_cast<uint32_t>(RKNN_TENSOR_NCHW));
        expect_dims(native, {1, 3, h, w, 16});
        EXPECT_EQ(native.fmt, static_cast<uint32_t>(RKNN_TENSOR_NC1HWC2));
        for (const rknn_tensor_attr *a : {&plain, &native}) {
            EXPECT_EQ(a->index, k);
            EXPECT_EQ(a->n_elems, elems);
            EXPECT_EQ(a->size, elems);
            EXPECT_EQ(a->type, static_cast<uint32_t>(RKNN_TENSOR_INT8));
            EXPECT_EQ(a->qnt_type, static_cast<uint32_t>(RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC));
            EXPECT_EQ(a->zp, -128);
            EXPECT_FLOAT_EQ(a->scale, 1.0f / 255.0f);
        }
        // Storage is in whole groups of 16 channels, so 33 channels take three groups, or 48. The
        // first output needs 230400 bytes for its 158400 elements.
        EXPECT_EQ(native.size_with_stride, 3 * 16 * h * w);
    }
}

TEST_F(NpuModel, ClassifierOutputIsFlatWithPaddedGroups) {
    sim::SimModel def;
    def.kind = sim::ModelKind::kClassifier;
    // Values unlike the detector's zero point and scale show that the queries report the model's
    // own numbers.
    def.width = def.height = 224, def.classes = 20, def.zp = 3, def.scale = 0.1f;
    npu_test::LoadedModel m(model(def));
    ASSERT_EQ(m.outputs.size(), 1u);
    rknn_tensor_attr plain{};
    ASSERT_EQ(rknn_query(m.ctx, RKNN_QUERY_OUTPUT_ATTR, &plain, sizeof plain), 0);
    expect_dims(plain, {1, 20});
    // Twenty classes fill one group of 16 and part of a second, so 32 bytes are stored while the
    // element count stays 20.
    expect_dims(m.outputs[0], {1, 2, 1, 1, 16});
    EXPECT_EQ(m.outputs[0].n_elems, 20u);
    EXPECT_EQ(m.outputs[0].size_with_stride, 32u);
    EXPECT_EQ(m.outputs[0].zp, 3);
    EXPECT_FLOAT_EQ(m.outputs[0].scale, 0.1f);
}

TEST_F(NpuModel, QueriesCheckTheirArguments) {
    npu_test::LoadedModel m(model(sim::SimModel{}));
    rknn_input_output_num num{};
    rknn_tensor_attr a{};
    // The size must cover the whole record; one byte less is refused.
    EXPECT_EQ(rknn_query(m.ctx, RKNN_QUERY_IN_OUT_NUM, &num, sizeof num - 1), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_query(m.ctx, RKNN_QUERY_INPUT_ATTR, &a, sizeof a - 4), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_query(m.ctx, RKNN_QUERY_INPUT_ATTR, nullptr, sizeof a), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_query(m.ctx, static_cast<rknn_query_cmd>(5), &a, sizeof a), RKNN_ERR_PARAM_INVALID);
    // Indexes start at 0, so with one input and three outputs the first invalid ones are 1 and 3.
    a.index = 1;
    EXPECT_EQ(rknn_query(m.ctx, RKNN_QUERY_INPUT_ATTR, &a, sizeof a), RKNN_ERR_PARAM_INVALID);
    a.index = 3;
    EXPECT_EQ(rknn_query(m.ctx, RKNN_QUERY_NATIVE_OUTPUT_ATTR, &a, sizeof a), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_query(m.ctx + 100, RKNN_QUERY_IN_OUT_NUM, &num, sizeof num), RKNN_ERR_CTX_INVALID);
}

TEST_F(NpuModel, ShapeFaultsChangeWhatTheQueriesReport) {
    sim::SimModel def;
    def.width_stride = 648;
    // Zero is a real override here and makes the model report no tensors; -1, used further down,
    // leaves the true counts in place.
    def.faults.inputs = 0;
    def.faults.outputs = 0;
    def.faults.native_fmt = RKNN_TENSOR_NCHW;
    rknn_context ctx = 0;
    ASSERT_EQ(init(&ctx, model(def)), 0);
    // Starting from 9 shows that the zeros below were written by the query.
    rknn_input_output_num num{9, 9};
    ASSERT_EQ(rknn_query(ctx, RKNN_QUERY_IN_OUT_NUM, &num, sizeof num), 0);
    EXPECT_EQ(num.n_input, 0u);
    EXPECT_EQ(num.n_output, 0u);
    rknn_tensor_attr a{};
    EXPECT_EQ(rknn_query(ctx, RKNN_QUERY_INPUT_ATTR, &a, sizeof a), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_query(ctx, RKNN_QUERY_NATIVE_OUTPUT_ATTR, &a, sizeof a), RKNN_ERR_PARAM_INVALID);
    rknn_destroy(ctx);

    def.faults.inputs = def.faults.outputs = -1;
    ASSERT_EQ(init(&ctx, model(def)), 0);
    ASSERT_EQ(rknn_query(ctx, RKNN_QUERY_INPUT_ATTR, &a, sizeof a), 0);
    // The stride does not change the picture width in the dimensions; it shows only in w_stride
    // and in the byte size, 648 * 480 * 3 = 933120.
    EXPECT_EQ(a.dims[2], 640u);
    EXPECT_EQ(a.w_stride, 648u);
    EXPECT_EQ(a.size_with_stride, 648u * 480 * 3);
    ASSERT_EQ(rknn_query(ctx, RKNN_QUERY_NATIVE_OUTPUT_ATTR, &a, sizeof a), 0);
    EXPECT_EQ(a.fmt, static_cast<uint32_t>(RKNN_TENSOR_NCHW));
    expect_dims(a, {1, 33, 60, 80});
    // Plain NCHW has no channel groups to pad, so bytes and elements agree, at one byte each.
    EXPECT_EQ(a.size_with_stride, a.n_elems);
    rknn_destroy(ctx);
}

// Two contexts are loaded so that ownership can be checked: a memory can be bound and released
// only through the context that made it.
TEST_F(NpuModel, MemoriesLiveInPhysicalMemoryAndBindByLayout) {
    rknn_context ctx = 0, other = 0;
    ASSERT_EQ(init(&ctx, model(sim::SimModel{})), 0);
    ASSERT_EQ(init(&other, model(sim::SimModel{})), 0);
    rknn_tensor_attr in{}, out{};
    ASSERT_EQ(rknn_query(ctx, RKNN_QUERY_INPUT_ATTR, &in, sizeof in), 0);
    out.index = 1;
    ASSERT_EQ(rknn_query(ctx, RKNN_QUERY_NATIVE_OUTPUT_ATTR, &out, sizeof out), 0);

    rknn_tensor_mem *mem = rknn_create_mem(ctx, in.size_with_stride);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(mem->size, in.size_with_stride);
    // The address must fit in 32 bits because it is narrowed to uint32_t for the lookup on the
    // next line.
    EXPECT_LE(mem->phys_addr, 0xFFFFFFFFull);
    EXPECT_EQ(sim::mem_resolve(static_cast<uint32_t>(mem->phys_addr), mem->size), mem->virt_addr);
    EXPECT_EQ(rknn_create_mem(ctx, 0), nullptr);
    EXPECT_EQ(rknn_create_mem(ctx + 100, 64), nullptr);

    // One byte short of the need, the closest size that must still be refused.
    rknn_tensor_mem *small_in = rknn_create_mem(ctx, in.size_with_stride - 1);
    rknn_tensor_mem *small_out = rknn_create_mem(ctx, out.size_with_stride - 1);
    rknn_tensor_mem *out_mem = rknn_create_mem(ctx, out.size_with_stride);
    rknn_tensor_mem *foreign = rknn_create_mem(other, in.size_with_stride);
    EXPECT_EQ(rknn_set_io_mem(ctx, small_in, &in), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_set_io_mem(ctx, small_out, &out), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_set_io_mem(ctx, foreign, &in), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_set_io_mem(ctx, nullptr, &in), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_run(ctx, nullptr), RKNN_ERR_INPUT_INVALID);  // nothing bound yet
    // Each bad record is a fresh copy with one field changed, so the refusal can come only from
    // that field. An unsupported type and an undefined layout have different codes.
    rknn_tensor_attr bad = in;
    bad.type = RKNN_TENSOR_FLOAT32;
    EXPECT_EQ(rknn_set_io_mem(ctx, mem, &bad), RKNN_ERR_INPUT_INVALID);
    bad = in;
    bad.fmt = RKNN_TENSOR_UNDEFINED;
    EXPECT_EQ(rknn_set_io_mem(ctx, mem, &bad), RKNN_ERR_PARAM_INVALID);
    bad = out;
    bad.index = 3;
    EXPECT_EQ(rknn_set_io_mem(ctx, out_mem, &bad), RKNN_ERR_PARAM_INVALID);

    EXPECT_EQ(rknn_set_io_mem(ctx, mem, &in), 0);
    EXPECT_EQ(rknn_set_io_mem(ctx, out_mem, &out), 0);
    // The run succeeds with the input and only output 1 bound; outputs 0 and 2 have no memory.
    EXPECT_EQ(rknn_run(ctx, nullptr), 0);

    // The refused release must leave the memory intact, as the owner releases it on the next line.
    EXPECT_EQ(rknn_destroy_mem(other, mem), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_destroy_mem(ctx, mem), 0);
    EXPECT_EQ(rknn_destroy_mem(ctx, mem), RKNN_ERR_PARAM_INVALID);
    EXPECT_EQ(rknn_run(ctx, nullptr), RKNN_ERR_INPUT_INVALID);  // its input memory is gone
    // Still live are small_in, small_out, out_mem and foreign. The first three go with ctx and the
    // last with other.
    EXPECT_EQ(sim::npu_live_mems(), 4u);
    // Destroying a context releases the memories it still owns.
    EXPECT_EQ(rknn_destroy(ctx), 0);
    EXPECT_EQ(rknn_destroy(other), 0);
    // The context is checked first, so the code names the invalid context and not the memory.
    EXPECT_EQ(rknn_destroy_mem(ctx, out_mem), RKNN_ERR_CTX_INVALID);
}

// The trace of a load and an unload, as the service does them.
TEST_F(NpuModel, EveryCallLeavesOneTraceLineInCallOrder) {
    std::string path = model(sim::SimModel{});
    // Cleared after the model is written, so the trace starts with the load.
    sim::trace_clear();
    {
        // The inner block ends the LoadedModel before the trace is read, which puts its release
        // calls in the list.
        npu_test::LoadedModel m(path);
        ASSERT_EQ(rknn_run(m.ctx, nullptr), 0);
    }
    std::vector<std::string> lines = sim::trace_lines();
    // One init, five queries, four creates, four binds, one run, four memory releases and one
    // destroy make 20.
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[0], "rknn_init path=" + path + " -> 0");
    // The handle's value is not fixed, so it is cut from the first query line. "rknn_query " is 11
    // characters long, so the search from 11 finds the space that ends the ctx field.
    std::string ctx = lines[1].substr(lines[1].find("ctx="), lines[1].find(' ', 11) - lines[1].find("ctx="));
    const std::vector<std::string> expected = {
        "rknn_query " + ctx + " cmd=0 -> 0",
        "rknn_query " + ctx + " cmd=1 index=0 -> 0",
        "rknn_query " + ctx + " cmd=9 index=0 -> 0",
        "rknn_query " + ctx + " cmd=9 index=1 -> 0",
        "rknn_query " + ctx + " cmd=9 index=2 -> 0",
    };
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[1 + i], expected[i]);
    // Memories: created, bound (input then outputs), released in the same order.
    std::vector<std::string> ids;
    for (size_t i = 6; i < 10; ++i) {
        ASSERT_EQ(lines[i].rfind("rknn_create_mem " + ctx + " size=", 0), 0u) << lines[i];
        // Seven is the length of "-> mem=", so the rest of the line is the memory's identifier.
        // ids[0] is the input and ids[1] to ids[3] are the outputs.
        ids.push_back(lines[i].substr(lines[i].find("-> mem=") + 7));
    }
    EXPECT_EQ(lines[10], "rknn_set_io_mem " + ctx + " mem=" + ids[0] + " input=0 -> 0");
    for (size_t k = 0; k < 3; ++k)
        EXPECT_EQ(lines[11 + k], "rknn_set_io_mem " + ctx + " mem=" + ids[k + 1] + " output=" + std::to_string(k) + " -> 0");
    EXPECT_EQ(lines[14], "rknn_run " + ctx + " run=1 -> 0");
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(lines[15 + k], "rknn_destroy_mem " + ctx + " mem=" + ids[k] + " -> 0");
    EXPECT_EQ(lines[19], "rknn_destroy " + ctx + " -> 0");
}

TEST_F(NpuModel, FaultListReachesEveryCall) {
    std::string path = model(sim::SimModel{});
    rknn_context ctx = 0;
    // The fault applies to the first call only, so the same load then succeeds with the list
    // unchanged.
    sim::faults_set("rknn_init=-3#1");
    EXPECT_EQ(init(&ctx, path), -3);
    ASSERT_EQ(init(&ctx, path), 0);
    // Entries are counted per function. The second query fails but the third, for the input
    // record, succeeds; the first create fails and the next one works. The two entries without "#"
    // have no call number and hit the first call made.
    sim::faults_set("rknn_query=-5#2,rknn_create_mem=-1#1,rknn_set_io_mem=-8,rknn_destroy_mem=-2,rknn_destroy=-7#1");
    rknn_input_output_num num{};
    EXPECT_EQ(rknn_query(ctx, RKNN_QUERY_IN_OUT_NUM, &num, sizeof num), 0);
    EXPECT_EQ(rknn_query(ctx, RKNN_QUERY_IN_OUT_NUM, &num, sizeof num), -5);
    EXPECT_EQ(rknn_create_mem(ctx, 1024), nullptr);
    rknn_tensor_mem *mem = rknn_create_mem(ctx, 1024);
    ASSERT_NE(mem, nullptr);
    rknn_tensor_attr in{};
    ASSERT_EQ(rknn_query(ctx, RKNN_QUERY_INPUT_ATTR, &in, sizeof in), 0);
    // The record and the memory are not what fails here; the injected code comes back in place of
    // the call's own result.
    EXPECT_EQ(rknn_set_io_mem(ctx, mem, &in), -8);
    EXPECT_EQ(rknn_destroy_mem(ctx, mem), -2);
    // An injected destroy failure leaves the context alive, which is why it can be destroyed
    // below.
    EXPECT_EQ(rknn_destroy(ctx), -7);
    // The list is emptied so that the last destroy really runs; TearDown then confirms that the
    // memory whose release failed is gone as well.
    sim::faults_set("");
    EXPECT_EQ(rknn_destroy(ctx), 0);  // releases the memory too
}

}  // namespace
