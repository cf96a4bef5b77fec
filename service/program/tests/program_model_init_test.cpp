// SPDX-License-Identifier: MIT
// Model set-up against the simulated NPU runtime: which file is loaded, every
// failure with its log text, and the release of what was created, in order.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "globals.h"
#include "model.h"
#include "npu_control.h"
#include "program_test_support.h"
#include "result_document.h"
#include "sim_faults.h"
#include "sim_trace.h"

using namespace program_test;

namespace {

// Every test starts with no fault set, an empty trace and neither model files nor a label list on
// the board, so it writes just the files its case needs and init() runs model_init on them. The
// globals model_type and num_labels are not reset here; a test that expects model_init to change
// or keep one gives it a known value first.
class ProgramModelInit : public testing::Test {
  protected:
    void SetUp() override {
        sim::faults_set("");
        sim::trace_clear();
        board_.remove_models();
        // The classifier test counts on this: with no list written it expects 0 labels.
        board_.root.remove("userdata/model/labels.txt");
    }
    // The fault list lives in the simulator, not in the fixture, so it is cleared here too for a
    // test that an ASSERT ended early.
    void TearDown() override { sim::faults_set(""); }

    // model_init with the log captured; the messages of the word
    // "program_thread_func" go to *messages.
    int init(model_info_t *m, std::vector<std::string> *messages, std::string *whole_log = nullptr) {
        // Descriptor 2 is standard error. The capture has to start before model_init and be read
        // after it, or messages would be missed.
        FdCapture err(2);
        int ret = model_init(m);
        std::string log = err.text();
        *messages = log_messages(log, "program_thread_func");
        // The filtered messages leave out lines of other words; a test that expects complete
        // silence needs the unfiltered text.
        if (whole_log) *whole_log = log;
        return ret;
    }

    ProgramBoard board_;
};

// The memories the runtime made, in creation order (0 = none made).
std::vector<long long> created_mems(const std::vector<std::string> &trace) {
    // The traced result of a creation serves as the memory's id. A failed creation has result 0
    // and is left out, as there is nothing to destroy for it.
    std::vector<long long> ids;
    for (const std::string &l : calls_of(trace, "rknn_create_mem"))
        if (result_of(l) != 0) ids.push_back(result_of(l));
    return ids;
}

std::vector<long long> destroyed_mems(const std::vector<std::string> &trace) {
    std::vector<long long> ids;
    // The mem argument carries the same id that the creation returned, so this list compares
    // directly with that of created_mems.
    for (const std::string &l : calls_of(trace, "rknn_destroy_mem")) ids.push_back(field(l, "mem"));
    return ids;
}

// Every memory created is destroyed, in creation order (input, then outputs),
// then the context, as the last runtime call; nothing stays alive.
void expect_released_in_order(const std::vector<std::string> &trace, const std::vector<long long> &created) {
    // Comparing whole vectors checks order and number at once: a memory left out, destroyed twice
    // or destroyed out of turn fails here.
    EXPECT_EQ(destroyed_mems(trace), created);
    std::vector<std::string> npu;
    for (const std::string &l : trace)
        if (l.compare(0, 5, "rknn_") == 0) npu.push_back(l);
    // back() on an empty vector is undefined, hence ASSERT. It leaves this helper only; the
    // calling test goes on.
    ASSERT_FALSE(npu.empty());
    // The 13 characters include the space after the name, so a line of rknn_destroy_mem does not
    // pass for the context's release.
    EXPECT_EQ(npu.back().compare(0, 13, "rknn_destroy "), 0) << npu.back();
    EXPECT_EQ(calls_of(trace, "rknn_destroy").size(), 1u);
    // These counts come from the simulator's own state, a second check that does not depend on
    // reading the trace.
    EXPECT_EQ(sim::npu_live_contexts(), 0u);
    EXPECT_EQ(sim::npu_live_mems(), 0u);
}

// One way to make model_init fail and what must follow. The failure comes from a changed model,
// from the fault list or from raw file content; when raw_model is set, the model member is not
// written to the board.
struct FailureCase {
    const char *name;
    sim::SimModel model;
    const char *faults;     // sim fault list
    const char *raw_model;  // file content instead of a model, when set
    std::string message;    // the one log message
    // 0 is not the same as -1: the context was made and must still be destroyed, though no memory
    // was.
    int mems_created;       // -1: the context was never made
};

std::vector<FailureCase> failure_cases() {
    std::vector<FailureCase> cases;
    // The tweak parameter is auto because each lambda has a type of its own. It changes a fresh
    // detector model, so a case differs from a working set-up only by its own tweak or fault and
    // nothing carries over to the next.
    auto add = [&](const char *name, auto tweak, const char *faults, std::string message, int mems) {
        sim::SimModel m = detector_model();
        tweak(m);
        cases.push_back({name, m, faults, nullptr, std::move(message), mems});
    };
    auto none = [](sim::SimModel &) {};
    // The refusal is part of the model file here, not of the fault list. No context comes of it,
    // hence -1.
    add("runtime refuses the model", [](sim::SimModel &m) { m.faults.init = -6; }, "",
        "rknn_init fail! ret=-6\n", -1);
    // Pushed directly because add always leaves raw_model null. The literal is split after \x7f
    // since a hex escape takes every hex digit that follows, and the E of ELF is one.
    cases.push_back({"not a simulated model", detector_model(), "", "\x7f" "ELF vendor model bytes",
                     "rknn_init fail! ret=-6\n", -1});
    // A fault reads call=result#n: the n-th call of that name returns the result. Here the first
    // rknn_query returns -1.
    add("count query fails", none, "rknn_query=-1#1", "rknn_query fail! ret=-1\n", 0);
    add("input attribute query fails", none, "rknn_query=-5#2", "rknn_init error! ret=-5\n", 0);
    // Queries: counts, input 0, outputs 0..2; the 4th asks for output 1.
    add("native output query fails", none, "rknn_query=-7#4", "rknn_query fail! ret=-7\n", 0);
    add("no output", [](sim::SimModel &m) { m.faults.outputs = 0; }, "",
        "model has no input or no output! n_input=1 n_output=0\n", 0);
    add("no input", [](sim::SimModel &m) { m.faults.inputs = 0; }, "",
        "model has no input or no output! n_input=0 n_output=3\n", 0);
    add("input of one channel", [](sim::SimModel &m) { m.channels = 1; }, "",
        "input channels != 3! channels=1\n", 0);
    // The detection stage decodes 640 x 480 grids: another detector would
    // find nothing (or read past its buffers) instead of failing.
    add("detector of another input size", [](sim::SimModel &m) { m.width = 320, m.height = 256; }, "",
        "detector input 320x256! the detection stage needs 640x480\n", 4);
    // One input and one output memory exist by then, hence 2.
    add("detector with one output", [](sim::SimModel &m) { m.faults.outputs = 1; }, "",
        "detector has 1 outputs! it needs 3 (strides 8, 16, 32)\n", 2);
    // The layout is refused before any memory is made, so only the context is left to release.
    add("output not NC1HWC2", [](sim::SimModel &m) { m.faults.native_fmt = 0; }, "",
        "output 0 is not NC1HWC2! fmt=0\n", 0);
    // 656 against a width of 640. Only the input memory exists at this point, hence 1.
    add("width stride differs from width", [](sim::SimModel &m) { m.width_stride = 656; }, "",
        "width != stride\n", 1);
    // Output 1's memory is absent: its binding fails, the others are freed.
    add("output memory not created", none, "rknn_create_mem=-1#3", "rknn_set_io_mem fail! ret=-5\n", 3);
    // All four memories are made before the first binding, so a failure at the first binding has
    // as many to release as one at the last.
    add("input binding fails", none, "rknn_set_io_mem=-1#1", "rknn_set_io_mem fail! ret=-1\n", 4);
    // The input is bound first, so the fourth binding is that of output 2.
    add("last output binding fails", none, "rknn_set_io_mem=-9#4", "rknn_set_io_mem fail! ret=-9\n", 4);
    return cases;
}

TEST_F(ProgramModelInit, EachFailureLogsItsTextAndReleasesWhatItMadeInOrder) {
    for (const FailureCase &c : failure_cases()) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole loop; without this, the calls of earlier cases would be
        // counted in the checks below.
        sim::trace_clear();
        if (c.raw_model)
            board_.root.write_file("userdata/model/yolov5.rknn", c.raw_model);
        else
            board_.write_model("yolov5.rknn", c.model);
        sim::faults_set(c.faults);
        // Set to a value other than the detector's 2, so that the check below proves model_init
        // wrote it.
        model_type = 0;

        model_info_t m;
        std::vector<std::string> messages;
        EXPECT_EQ(init(&m, &messages), -1);
        sim::faults_set("");
        // The whole vector is compared, so a second message fails the case as surely as a wrong
        // one.
        EXPECT_EQ(messages, std::vector<std::string>{c.message});
        EXPECT_EQ(model_type, 2) << "model_type is set before the runtime loads the file";

        std::vector<std::string> trace = sim::trace_lines();
        // With no context there is nothing to release, and a destroy call would act on a handle
        // that was never made.
        if (c.mems_created < 0) {
            EXPECT_TRUE(calls_of(trace, "rknn_destroy").empty());
            EXPECT_TRUE(calls_of(trace, "rknn_destroy_mem").empty());
            EXPECT_EQ(sim::npu_live_contexts(), 0u);
        } else {
            std::vector<long long> created = created_mems(trace);
            // The order check takes its expected list from the trace itself, so the number of
            // memories has to be checked against the case separately.
            EXPECT_EQ(created.size(), static_cast<size_t>(c.mems_created));
            expect_released_in_order(trace, created);
        }
        // This holds on both branches: after a failure m must not claim a context that was never
        // made or is already destroyed.
        EXPECT_FALSE(m.has_ctx);
    }
}

TEST_F(ProgramModelInit, BothFilesLoadTheDetectorQuietly) {
    sim::SimModel three_classes = detector_model();
    three_classes.classes = 3;  // as many as the labels: nothing to warn of
    board_.write_model("yolov5.rknn", three_classes);
    board_.write_model("mobilenet.rknn", classifier_model());
    // The empty line is skipped and the last label needs no newline, so these four lines give 3
    // labels.
    board_.root.write_file("userdata/model/labels.txt", "person\n\nbicycle\ncar");
    model_type = 0;
    num_labels = 0;

    model_info_t m;
    std::vector<std::string> messages;
    std::string log;
    ASSERT_EQ(init(&m, &messages, &log), 0);
    EXPECT_EQ(log, "") << "set-up logs nothing when it succeeds";
    EXPECT_EQ(model_type, 2);
    EXPECT_EQ(num_labels, 3);
    EXPECT_EQ(m.labels.size(), 3u);

    std::vector<std::string> trace = sim::trace_lines();
    auto inits = calls_of(trace, "rknn_init");
    // A single load shows that the detector is chosen when both files are there and the
    // classifier's file is left alone.
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_NE(inits[0].find(board_.model_path("yolov5.rknn") + " -> 0"), std::string::npos) << inits[0];

    EXPECT_EQ(m.n_input, 1u);
    EXPECT_EQ(m.n_output, 3u);
    EXPECT_EQ(m.width, 640u);
    EXPECT_EQ(m.height, 480u);
    EXPECT_EQ(m.input_attrs[0].type, static_cast<uint32_t>(RKNN_TENSOR_UINT8));
    EXPECT_EQ(m.input_attrs[0].fmt, static_cast<uint32_t>(RKNN_TENSOR_NHWC));
    for (const rknn_tensor_attr &a : m.output_attrs) EXPECT_EQ(a.fmt, static_cast<uint32_t>(RKNN_TENSOR_NC1HWC2));
    // Input 0 and each output bound to its own memory, in order.
    std::vector<std::string> binds = calls_of(trace, "rknn_set_io_mem");
    // One input and three outputs. The ASSERT also guards the indexing of binds[0] to binds[3]
    // below.
    ASSERT_EQ(binds.size(), 4u);
    EXPECT_NE(binds[0].find(" input=0 -> 0"), std::string::npos) << binds[0];
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(binds[i + 1].find(" output=" + std::to_string(i) + " -> 0"), std::string::npos) << binds[i + 1];
    EXPECT_EQ(sim::npu_live_mems(), 4u);
    std::vector<long long> created = created_mems(trace);
    ASSERT_EQ(created.size(), 4u);

    // created was read before this, as clearing the trace drops the creation calls. What follows
    // holds the calls of model_deinit alone.
    sim::trace_clear();
    model_deinit(&m);
    expect_released_in_order(sim::trace_lines(), created);
}

TEST_F(ProgramModelInit, OnlyTheClassifierFileLoadsTheClassifier) {
    board_.write_model("mobilenet.rknn", classifier_model());
    // Both globals start at values other than the expected 0, so each check below shows a real
    // write.
    model_type = 2;
    num_labels = 7;

    model_info_t m;
    std::vector<std::string> messages;
    std::string log;
    ASSERT_EQ(init(&m, &messages, &log), 0);
    // The mismatch is only a warning: model_init has returned 0 and the model stays loaded.
    EXPECT_EQ(messages, std::vector<std::string>{"labels.txt has 0 labels but the model has 10 classes\n"});
    EXPECT_EQ(model_type, 0);
    EXPECT_EQ(num_labels, 0) << "no labels file: an empty list";
    auto inits = calls_of(sim::trace_lines(), "rknn_init");
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_NE(inits[0].find(board_.model_path("mobilenet.rknn")), std::string::npos) << inits[0];
    model_deinit(&m);
    EXPECT_EQ(sim::npu_live_contexts(), 0u);
    EXPECT_EQ(sim::npu_live_mems(), 0u);
}

TEST_F(ProgramModelInit, NoModelFileFailsWithoutAMessage) {
    model_type = 0;
    model_info_t m;
    std::vector<std::string> messages;
    std::string log;
    EXPECT_EQ(init(&m, &messages, &log), -1);
    EXPECT_EQ(log, "");
    EXPECT_EQ(model_type, 0) << "unchanged: no model was chosen";
    // 0 is also the classifier's model_type, so it is the absence of a load that shows no model
    // was tried.
    EXPECT_TRUE(calls_of(sim::trace_lines(), "rknn_init").empty());
}

}  // namespace

// A label list that does not fit the model: the program runs, the log says
// it once, and the result document carries it beside what the model is.
TEST_F(ProgramModelInit, LabelCountOtherThanTheClassesIsAWarning) {
    // The document is kept outside the fixture, so a warning or error from an earlier test could
    // still be in it.
    result_document_reset();
    board_.write_model("yolov5.rknn", detector_model());  // 6 classes
    board_.root.write_file("userdata/model/labels.txt", "red\ngreen\nblue\n");
    model_info_t m;
    std::vector<std::string> messages;
    ASSERT_EQ(init(&m, &messages), 0);
    EXPECT_EQ(messages, std::vector<std::string>{"labels.txt has 3 labels but the model has 6 classes\n"});
    const nlohmann::json doc = nlohmann::json::parse(result_document_json());
    // The same text as the log message, without its newline.
    EXPECT_EQ(doc.value("warning", ""), "labels.txt has 3 labels but the model has 6 classes") << doc.dump();
    ASSERT_TRUE(doc.contains("model_info")) << doc.dump();
    EXPECT_EQ(doc["model_info"]["form"], "detector");
    EXPECT_EQ(doc["model_info"]["input"], nlohmann::json({640, 480}));
    EXPECT_EQ(doc["model_info"]["classes"], 6);
    EXPECT_EQ(doc["model_info"]["labels"], 3);
    EXPECT_TRUE(doc["model_info"]["npu_ms"].is_null()) << "no frame has run yet";
    model_deinit(&m);

    // Fitting labels: no warning after the next start.
    result_document_reset();
    board_.root.write_file("userdata/model/labels.txt", "a\nb\nc\nd\ne\nf\n");
    // The same m is set up again after its release, and init() replaces the messages of the first
    // run.
    ASSERT_EQ(init(&m, &messages), 0);
    EXPECT_TRUE(messages.empty());
    EXPECT_FALSE(nlohmann::json::parse(result_document_json()).contains("warning"));
    model_deinit(&m);
}

// The runtime's reason for refusing a file reaches the result document.
TEST_F(ProgramModelInit, RefusedModelCarriesTheRuntimeReason) {
    result_document_reset();
    board_.root.write_file("userdata/model/yolov5.rknn", "RKNN\x01\x02 a model converted for the board");
    model_info_t m;
    std::vector<std::string> messages;
    EXPECT_EQ(init(&m, &messages), -1);
    EXPECT_EQ(messages, std::vector<std::string>{"rknn_init fail! ret=-6\n"});
    const std::string error = nlohmann::json::parse(result_document_json()).value("error", "");
    // rfind with position 0 can match only at the start, so this is a prefix test. The document
    // goes on after the code with a colon and the reason, where the log message ends.
    EXPECT_EQ(error.rfind("rknn_init fail! ret=-6: ", 0), 0u) << error;
    EXPECT_NE(error.find("converted for the board's NPU"), std::string::npos) << error;
}
