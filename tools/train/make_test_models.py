#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Writes the tiny ONNX files the simulated NPU's tests load (a few KB each,
# committed under platform/sim/tests/data/; python3-onnx only, no torch):
#   tiny-detector.onnx    the detector form: 1x3x480x640 in; three outputs
#                         1 x 33 x 60 x 80, 30 x 40, 15 x 20 through the sigmoid
#   tiny-classifier.onnx  1x3x224x224 in; one 1 x 6 output (softmax)
#   single-output.onnx    the usual YOLOv5 export: one 1 x 25200 x 85 output
#   raw-heads.onnx        the detector form without the sigmoid
#   free-size.onnx        an input of free height and width
# Output channel c of the tiny detector at stride s is
#   sigmoid(sum_k W[c][k] * mean_k + B[c]), mean_k the mean of input
# channel k (0..1) over the s x s cell; W and B are given by weight() and
# bias() below, which the tests recompute.
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

CH = 33  # 3 * (5 + 6 classes)


def weight(c, k):
    return ((c * 3 + k) % 7 - 3) * 0.5


def bias(c):
    return (c % 5 - 2) * 0.25


def save(model, path):
    onnx.checker.check_model(model)
    onnx.save(model, path)
    print(path, os.path.getsize(path), "bytes")


def heads(nodes, inits, src, sigmoid=True, suffix=""):
    w = np.array([[weight(c, k) for k in range(3)] for c in range(CH)], np.float32).reshape(CH, 3, 1, 1)
    b = np.array([bias(c) for c in range(CH)], np.float32)
    inits += [numpy_helper.from_array(w, "W" + suffix), numpy_helper.from_array(b, "B" + suffix)]
    outs = []
    for s, prev in ((8, src), (16, "p8"), (32, "p16")):
        k = 8 if s == 8 else 2
        nodes.append(helper.make_node("AveragePool", [prev], [f"p{s}"], kernel_shape=[k, k], strides=[k, k]))
        nodes.append(helper.make_node("Conv", [f"p{s}", "W" + suffix, "B" + suffix], [f"c{s}"], kernel_shape=[1, 1]))
        if sigmoid:
            nodes.append(helper.make_node("Sigmoid", [f"c{s}"], [f"stride{s}"]))
        else:
            nodes.append(helper.make_node("Identity", [f"c{s}"], [f"stride{s}"]))
        outs.append(f"stride{s}")
    return outs


def detector(path, sigmoid=True, free=False):
    nodes, inits = [], []
    outs = heads(nodes, inits, "images", sigmoid)
    h, w = ("height", "width") if free else (480, 640)
    graph = helper.make_graph(
        nodes, "tiny_detector", [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, h, w])],
        [helper.make_tensor_value_info(o, TensorProto.FLOAT, [1, CH, gh, gw])
         for o, gh, gw in zip(outs, (60, 30, 15), (80, 40, 20))], inits)
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)]), path)


def classifier(path):
    w = np.array([[weight(c, k) for k in range(3)] for c in range(6)], np.float32)
    b = np.array([bias(c) for c in range(6)], np.float32)
    nodes = [helper.make_node("GlobalAveragePool", ["images"], ["g"]),
             helper.make_node("Flatten", ["g"], ["f"]),
             helper.make_node("Gemm", ["f", "W", "B"], ["logits"], transB=1),
             helper.make_node("Softmax", ["logits"], ["probs"], axis=1)]
    graph = helper.make_graph(
        nodes, "tiny_classifier", [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, 224, 224])],
        [helper.make_tensor_value_info("probs", TensorProto.FLOAT, [1, 6])],
        [numpy_helper.from_array(w, "W"), numpy_helper.from_array(b, "B")])
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)]), path)


def single_output(path):
    # Three levels of 3 x 85 channels reshaped to rows and joined: 1 x 25200 x 85.
    nodes, inits = [], []
    w = np.full((255, 3, 1, 1), 0.1, np.float32)
    inits.append(numpy_helper.from_array(w, "W"))
    parts = []
    prev = "images"
    for s, k in ((8, 8), (16, 2), (32, 2)):
        nodes.append(helper.make_node("AveragePool", [prev], [f"p{s}"], kernel_shape=[k, k], strides=[k, k]))
        nodes.append(helper.make_node("Conv", [f"p{s}", "W"], [f"c{s}"], kernel_shape=[1, 1]))
        inits.append(numpy_helper.from_array(np.array([1, 3, 85, -1], np.int64), f"shape{s}"))
        nodes.append(helper.make_node("Reshape", [f"c{s}", f"shape{s}"], [f"r{s}"]))
        nodes.append(helper.make_node("Transpose", [f"r{s}"], [f"t{s}"], perm=[0, 1, 3, 2]))
        inits.append(numpy_helper.from_array(np.array([1, -1, 85], np.int64), f"flat{s}"))
        nodes.append(helper.make_node("Reshape", [f"t{s}", f"flat{s}"], [f"o{s}"]))
        parts.append(f"o{s}")
        prev = f"p{s}"
    nodes.append(helper.make_node("Concat", parts, ["output0"], axis=1))
    graph = helper.make_graph(
        nodes, "single_output", [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, 640, 640])],
        [helper.make_tensor_value_info("output0", TensorProto.FLOAT, [1, 25200, 85])], inits)
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)]), path)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "platform/sim/tests/data"
    os.makedirs(out, exist_ok=True)
    detector(os.path.join(out, "tiny-detector.onnx"))
    detector(os.path.join(out, "raw-heads.onnx"), sigmoid=False)
    detector(os.path.join(out, "free-size.onnx"), free=True)
    classifier(os.path.join(out, "tiny-classifier.onnx"))
    single_output(os.path.join(out, "single-output.onnx"))


if __name__ == "__main__":
    main()
