// SPDX-License-Identifier: MIT
// The committed demo detector (board/models/yolov5-shapes.onnx) on scenes it
// never trained on, through the simulated board's own parts and the
// service's own code: the scene renderer's NV12 frame, the 2-D
// accelerator's colour conversion into the NPU input memory, the simulated
// NPU running the ONNX network (quantised, packed), the service's output
// conversion and its YOLOv5 decoder. Precision, recall and mAP@0.5 against
// the scenes' ground truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "globals.h"
#include "onnx_model.h"
#include "post_process.h"
#include "rk_rga.h"
#include "rknn_api.h"
#include "scene.h"
#include "scene_render.h"
#include "tensor_convert.h"

namespace {

// Scenes are placed, rendered and decoded in this one frame size, so detections and ground truth
// share pixel coordinates and iou needs no scaling.
constexpr int kW = 640, kH = 480;

// Held-out scenes: a generator of our own on a fixed seed (the training
// script draws its scenes with another generator and other seeds). Flat
// backgrounds of low saturation, 2..6 rectangles of 16..260 pixels,
// overlapping a little at most, rectangles of one colour apart.
std::vector<sim::Scene> held_out_scenes(int count) {
    std::mt19937 rng(2027);
    // Both ends are included: pick(2, 6) is 2 + rng() % 5. The plain remainder is repeatable
    // everywhere, while the standard distributions may give other numbers with another library. hi
    // must not be below lo.
    auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<uint32_t>(hi - lo + 1)); };
    std::vector<sim::Scene> scenes;
    // count only decides where the sequence stops, so a shorter run sees the same first scenes as
    // a longer one.
    while (static_cast<int>(scenes.size()) < count) {
        sim::Scene s;
        // 30..225 with up to 20 either way stays within 10..245, so the casts below never wrap.
        const int grey = pick(30, 225);
        s.bg_r = static_cast<uint8_t>(grey + pick(-20, 20));
        s.bg_g = static_cast<uint8_t>(grey + pick(-20, 20));
        s.bg_b = static_cast<uint8_t>(grey + pick(-20, 20));
        const int n = pick(2, 6);
        // The limit on tries ends the search in a crowded scene, which may then hold fewer than n
        // rectangles. The first one is always accepted, so no scene is empty.
        for (int tries = 0; tries < 200 && static_cast<int>(s.rects.size()) < n; ++tries) {
            sim::SceneRect r;
            r.cls = pick(0, 5);
            r.w = pick(16, 260);
            // The height is 50 to 200 percent of the width, kept within 16..480: a width of 16 at
            // 50 percent gives 8, raised to 16, and 260 at 200 percent gives 520, cut to 480. The
            // cut keeps the range for r.y from going negative.
            r.h = std::min(kH, std::max(16, r.w * pick(50, 200) / 100));
            r.x = pick(0, kW - r.w);
            r.y = pick(0, kH - r.h);
            bool ok = true;
            for (const sim::SceneRect &o : s.rects) {
                // A positive value is the overlap along that axis, a negative one the gap between
                // the two.
                const int ix = std::min(r.x + r.w, o.x + o.w) - std::max(r.x, o.x);
                const int iy = std::min(r.y + r.h, o.y + o.h) - std::max(r.y, o.y);
                // Rectangles of one class need a gap of at least 3 pixels on one axis. Others may
                // overlap by up to a fifth of the smaller area: on a 16 x 16 square, 51 shared
                // pixels pass (255 <= 256) and 52 do not (260).
                if (o.cls == r.cls ? (ix > -3 && iy > -3)
                                   : (ix > 0 && iy > 0 && ix * iy * 5 > std::min(r.w * r.h, o.w * o.h)))
                    ok = false;
            }
            if (ok) s.rects.push_back(r);
        }
        scenes.push_back(s);
    }
    return scenes;
}

// The detection's right and bottom are the last pixels inside the box, hence the + 1, while x + w
// is already one past the end. Left 10 and right 19 against x 10 and w 10 give a shared width of
// 10.
double iou(const __detect_result_t &d, const sim::PlacedRect &g) {
    const int iw = std::min(d.right + 1, g.x + g.w) - std::max(d.left, g.x);
    const int ih = std::min(d.bottom + 1, g.y + g.h) - std::max(d.top, g.y);
    // Without this, two negative extents would multiply to a positive area for boxes that do not
    // touch.
    if (iw <= 0 || ih <= 0) return 0.0;
    const double inter = static_cast<double>(iw) * ih;
    return inter / ((d.right - d.left + 1.0) * (d.bottom - d.top + 1.0) + g.w * g.h - inter);
}

// The detector loaded and bound as the service's set-up binds it, and one
// frame of the camera path.
struct Detector {
    // 0 means no detector: the destructor then has nothing to release, and the test stops before
    // calling detect.
    rknn_context ctx = 0;
    rknn_tensor_attr input{};
    std::vector<rknn_tensor_attr> native;
    rknn_tensor_mem *in_mem = nullptr, *frame_mem = nullptr;
    std::vector<rknn_tensor_mem *> out_mems;
    std::vector<std::vector<int8_t>> plain;

    explicit Detector(const std::string &path) {
        if (rknn_init(&ctx, const_cast<char *>(path.c_str()), 0, 0, nullptr) != 0) return;
        rknn_input_output_num num{};
        rknn_query(ctx, RKNN_QUERY_IN_OUT_NUM, &num, sizeof num);
        rknn_query(ctx, RKNN_QUERY_INPUT_ATTR, &input, sizeof input);
        native.resize(num.n_output);
        for (uint32_t i = 0; i < num.n_output; ++i) {
            // The index goes in before the query, as it tells the runtime which output is asked
            // for.
            native[i].index = i;
            rknn_query(ctx, RKNN_QUERY_NATIVE_OUTPUT_ATTR, &native[i], sizeof native[i]);
        }
        // Set after the query, which fills the whole attribute, and before the binding, which
        // passes it on: the input memory receives interleaved 8-bit RGB.
        input.type = RKNN_TENSOR_UINT8;
        input.fmt = RKNN_TENSOR_NHWC;
        in_mem = rknn_create_mem(ctx, input.size_with_stride);
        frame_mem = rknn_create_mem(ctx, sim::kFrameBytes);  // stands for the camera's media block
        rknn_set_io_mem(ctx, in_mem, &input);
        for (auto &a : native) {
            out_mems.push_back(rknn_create_mem(ctx, a.size_with_stride));
            rknn_set_io_mem(ctx, out_mems.back(), &a);
            // Allocated once per output and overwritten by each detect call.
            plain.emplace_back(a.n_elems);
        }
    }
    ~Detector() {
        if (!ctx) return;
        // The memories belong to the context, so they go before it.
        rknn_destroy_mem(ctx, in_mem);
        rknn_destroy_mem(ctx, frame_mem);
        for (auto *m : out_mems) rknn_destroy_mem(ctx, m);
        rknn_destroy(ctx);
    }

    // Runs one scene through the whole path: render into frame_mem, convert into in_mem, run the
    // network, unpack each output into plain, decode. The constructor must have succeeded.
    std::vector<__detect_result_t> detect(const sim::Scene &scene) {
        sim::scene_source(scene)->render(0, static_cast<uint8_t *>(frame_mem->virt_addr));
        rga_buffer_t src{}, dst{};
        src.phy_addr = reinterpret_cast<void *>(static_cast<uintptr_t>(frame_mem->phys_addr));
        src.width = src.wstride = kW, src.height = src.hstride = kH, src.format = RK_FORMAT_YCbCr_420_SP;
        dst.phy_addr = reinterpret_cast<void *>(static_cast<uintptr_t>(in_mem->phys_addr));
        // The input is NHWC, so dims[1] is the height and dims[2] the width.
        dst.width = dst.wstride = static_cast<int>(input.dims[2]);
        dst.height = dst.hstride = static_cast<int>(input.dims[1]);
        dst.format = RK_FORMAT_RGB_888;
        // EXPECT and not ASSERT, as ASSERT returns without a value and would not compile in a
        // function that returns a vector.
        EXPECT_GE(imcvtcolor_t(src, dst, RK_FORMAT_YCbCr_420_SP, RK_FORMAT_RGB_888, 0, 1), 0);
        EXPECT_EQ(rknn_run(ctx, nullptr), 0);
        std::vector<int8_t *> outs;
        for (size_t i = 0; i < native.size(); ++i) {
            // The plain attribute gives the channels, height and width to unpack to;
            // native[i].dims describes the packed layout being read.
            rknn_tensor_attr p{};
            p.index = static_cast<uint32_t>(i);
            rknn_query(ctx, RKNN_QUERY_OUTPUT_ATTR, &p, sizeof p);
            int c, h, w;
            plain_output_shape(p, &c, &h, &w);
            NC1HWC2_int8_to_NCHW_int8(static_cast<const int8_t *>(out_mems[i]->virt_addr), native[i].dims, c, h, w,
                                      plain[i].data());
            outs.push_back(plain[i].data());
        }
        return post_process(outs, kW, kH, native);
    }
};

// Never below 1: an unset variable, text that is no number and values up to 1 all give 1.
int slowdown() {
    const char *v = std::getenv("VISIOND_TEST_SLOWDOWN");
    return v && std::atoi(v) > 1 ? std::atoi(v) : 1;
}

TEST(ProgramRealModel, DemoDetectorReachesItsFiguresOnHeldOutScenes) {
    if (!sim::onnx_supported()) GTEST_SKIP() << "built without OpenCV DNN";
    Detector det(std::string(VISIOND_SOURCE_DIR) + "/board/models/yolov5-shapes.onnx");
    ASSERT_NE(det.ctx, 0u);
    ASSERT_EQ(det.native.size(), 3u);
    // model_init does not run here, so no label file is counted and the global is set by hand.
    num_labels = 6;

    // Fewer scenes where everything runs several times slower (qemu,
    // sanitizers); the same first scenes either way.
    const int count = slowdown() > 3 ? 20 : slowdown() > 1 ? 40 : 120;
    // One detection, kept for the ranking by score from which the average precision is computed.
    struct Found {
        float prob;
        bool hit;
    };
    std::vector<std::vector<Found>> per_class(6);
    std::vector<int> positives(6, 0);
    int tp = 0, fp = 0, total = 0;
    for (const sim::Scene &scene : held_out_scenes(count)) {
        // Uses the same 0 that detect passes to render, so the truth matches the picture.
        const std::vector<sim::PlacedRect> truth = sim::scene_rects_at(scene, 0);
        // A true rectangle can be matched once; a second detection of it counts as a false
        // positive.
        std::vector<bool> used(truth.size(), false);
        for (const sim::PlacedRect &g : truth) positives[g.cls]++, total++;
        for (const __detect_result_t &d : det.detect(scene)) {
            // at stays -1 until some free rectangle of the same class overlaps. A hit needs best
            // >= 0.5, so at is a valid index wherever it is used.
            double best = 0.0;
            int at = -1;
            for (size_t i = 0; i < truth.size(); ++i)
                if (!used[i] && truth[i].cls == d.class_id && iou(d, truth[i]) > best) best = iou(d, truth[i]), at = static_cast<int>(i);
            const bool hit = best >= 0.5;
            if (hit) used[static_cast<size_t>(at)] = true;
            per_class[static_cast<size_t>(d.class_id)].push_back({d.score / 255.0f, hit});
            (hit ? tp : fp)++;
        }
    }
    // Average precision per class over all recall points, then the mean.
    double map = 0.0;
    for (int c = 0; c < 6; ++c) {
        std::vector<Found> &f = per_class[static_cast<size_t>(c)];
        // A stable sort keeps equal scores in the order they were found, so the figure is
        // repeatable.
        std::stable_sort(f.begin(), f.end(), [](const Found &a, const Found &b) { return a.prob > b.prob; });
        std::vector<double> rec, prec;
        int hits = 0;
        for (size_t i = 0; i < f.size(); ++i) {
            hits += f[i].hit;
            // A class with no true rectangle gets recall 0 instead of a division by zero.
            rec.push_back(positives[c] ? static_cast<double>(hits) / positives[c] : 0.0);
            prec.push_back(static_cast<double>(hits) / static_cast<double>(i + 1));
        }
        // Going from the end, each precision becomes the highest at its own or any later rank: 1,
        // 0.5, 0.67 turns into 1, 0.67, 0.67. The loop does nothing for fewer than two entries.
        for (size_t i = prec.size(); i-- > 1;) prec[i - 1] = std::max(prec[i - 1], prec[i]);
        double ap = 0.0, last_rec = 0.0;
        for (size_t i = 0; i < rec.size(); ++i) {
            // A miss leaves recall unchanged and adds nothing. With two true rectangles and the
            // ranking hit, miss, hit, the sum is 0.5 * 1 + 0 + 0.5 * 0.67, about 0.83.
            ap += (rec[i] - last_rec) * prec[i];
            last_rec = rec[i];
        }
        // The divisor is always 6, so a class with no hits pulls the mean down.
        map += ap / 6.0;
    }
    const double precision = tp + fp ? static_cast<double>(tp) / (tp + fp) : 0.0;
    const double recall = total ? static_cast<double>(tp) / total : 0.0;
    std::printf("held-out scenes %d: precision %.3f recall %.3f mAP@0.5 %.3f\n", count, precision, recall, map);
    EXPECT_GE(map, 0.9);
    EXPECT_GE(precision, 0.85);
    EXPECT_GE(recall, 0.85);
}

}  // namespace
