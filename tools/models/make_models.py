#!/usr/bin/python3
"""Makes the project's own detection models, in the forms the NPU-runtime stand-in loads.

Made from scratch with Debian's python3-onnx and python3-numpy (tools/models/yolov8_graph.py):

- demo_detector: a hand-set network in the YOLOv8 head layout (per stride 8, 16, 32: a box
  distribution of 4 x 16 bins, 80 class scores, a score sum) that really finds strongly coloured
  axis-aligned rectangles on a less coloured background and reports them as COCO class 62 "tv".
  How it works is written at make_demo_detector().
- demo_detector_slow: the same detector with a side branch of convolutions that changes no output
  and makes a pass cost about what YOLOv8n costs on a PC (a few hundred ms), for the tests of
  what a slow detector looks like on the ai stream.
- yolov8n, yolov8s, yolov8m: the real YOLOv8 detection architectures with seeded random weights
  (yolov8_graph.RandomWeights). They detect nothing; they exist to measure speed, and are
  written into a folder of their own (the build's random-weights/), never under the names the
  programs' default search finds in model/.

Each model is written as:
- NAME.onnx: the standard single-output export ([1, 84, 8400], as `export format=onnx` writes);
- NAME_rk3588.rknn: the stand-in's container (platform/rknn/include/rknn_api.h) around the board's
  nine-output head layout, presented as INT8 NCHW with a zero point and scale per output, as a
  quantised board model delivers them;
- NAME_head.onnx (demo_detector only): the nine-output head layout as plain ONNX, FP32.

With --fixtures, small graphs for the tests of what a loader refuses: other_classes.onnx, a
standard export of a detector of 20 classes, too_many_bins.onnx, one with 17 bins per box side,
and classifier.onnx, one [1, 10, 1, 1] output.

Usage: make_models.py OUTPUT_DIR [--only NAME ...] [--fixtures]
"""

import argparse
import os
import sys

import numpy as np

from yolov8_graph import (INPUT_SIZE, NUM_CLASSES, REG_MAX, STRIDES, Graph, RandomWeights,
                          container, finish_head, make_yolov8, write_atomic)


# --- The demo detector ----------------------------------------------------------------------

DEMO_CLASS = 62            # COCO "tv"
SATURATION_LOW = 0.30      # colourfulness (max - min of R, G, B in 0..1) below which: background
SATURATION_FULL = 0.40     # ... and from which a pixel counts fully as object
COVER_LOGIT_GAIN = 20.0    # class logit per unit of 3x3-cell coverage
COVER_THRESHOLD = 0.80     # coverage at which the class score is 0.5
REACH = 15                 # cells: the longest run a box side measures at its stride
BIN_SHARPNESS = 1.0        # beta of the box distribution logits -beta * (bin - distance)^2
SIDES = [(0, -1), (-1, 0), (0, 1), (1, 0)]  # left, top, right, bottom as (dy, dx)


def make_demo_detector(head="rknn", slow_layers=0):
    """A detector of strongly coloured axis-aligned rectangles, built from plain operators.

    1. Mask: colourfulness s = (|R-G| + |G-B| + |B-R|) / 2 = max - min, mapped to a 0..1 mask by
       a ramp between SATURATION_LOW and SATURATION_FULL (1x1 convolutions and ReLUs).
    2. Per stride S: the mask averaged over S x S cells gives each grid cell's covered fraction c.
    3. Runs: for each side and k = 2 .. 16, the smallest c of the k cells from the cell towards
       that side (a max-pool of -c over a one-sided window, the grid first framed with uncovered
       cells so that runs stop at the picture's edge). The distance to that side's edge in cells
       is c/2 + the sum of the runs for k = 2 .. 15: exact for a rectangle when the cell lies in
       it, and a run stops at the first gap, so neighbouring objects do not merge. A run of 16
       (the object reaches further than the box distribution can tell) marks the cell as
       too small a stride for this object.
    4. Box distribution: bin t of side k holds -beta (t - d_k)^2, so the softmax expectation that
       the YOLOv8 decoder takes is d_k (a Gaussian around d_k; beta = 1 keeps it unbiased away
       from the ends). Built as the product of two 1x1 convolutions.
    5. Class 62: sigmoid(20 (coverage of the 3x3 cells around - 0.8) - 20 * runs of 16), the
       other 79 classes sigmoid(-20).
    Limitation: an object needs about 3 x 3 cells of a stride (24 px in the model input) to be
    found. Two touching objects are one object.

    With `slow_layers`, a side branch of that many 3x3 convolutions over the half-size picture
    ends in a convolution with zero weights that is added to the last score sum: the outputs stay
    exactly those of the plain detector, and a pass costs as much as a real model's.
    """
    g = Graph("demo_detector")
    # |R-G|, |G-R|, |G-B|, |B-G|, |B-R|, |R-B| as ReLUs of the six signed differences.
    diff = np.array([[1, -1, 0], [-1, 1, 0], [0, 1, -1], [0, -1, 1], [-1, 0, 1], [1, 0, -1]],
                    np.float32).reshape(6, 3, 1, 1)
    rel = g.op("Relu", [g.conv("images", diff)])
    gain = 1.0 / (SATURATION_FULL - SATURATION_LOW)
    ramp_w = np.full((2, 6, 1, 1), 0.5 * gain, np.float32)
    ramp_b = np.array([-gain * SATURATION_LOW, -gain * SATURATION_LOW - 1.0], np.float32)
    ramp = g.op("Relu", [g.conv(rel, ramp_w, ramp_b)])
    mask = g.conv(ramp, np.array([1.0, -1.0], np.float32).reshape(1, 2, 1, 1))

    # Feature channels: minus the runs, [side][k - 2] for k = 2 .. REACH + 1 (as the pooling gives
    # them), then the own coverage, then the 3x3 coverage.
    runs = REACH
    n_feat = 4 * runs + 2
    own, around = 4 * runs, 4 * runs + 1

    def run_channel(side, k):
        return side * runs + (k - 2)

    root = np.sqrt(BIN_SHARPNESS)
    bins_w = np.zeros((4 * REG_MAX, n_feat, 1, 1), np.float32)
    bins_b = np.zeros((4 * REG_MAX,), np.float32)
    for side in range(4):
        for t in range(REG_MAX):
            row = side * REG_MAX + t
            # t - d with d = own / 2 + sum of the runs k = 2 .. REACH
            bins_w[row, own, 0, 0] = -0.5 * root
            for k in range(2, REACH + 1):
                bins_w[row, run_channel(side, k), 0, 0] = root
            bins_b[row] = t * root
    cls_w = np.zeros((NUM_CLASSES, n_feat, 1, 1), np.float32)
    cls_b = np.full((NUM_CLASSES,), -20.0, np.float32)
    cls_w[DEMO_CLASS, around, 0, 0] = COVER_LOGIT_GAIN
    for side in range(4):
        cls_w[DEMO_CLASS, run_channel(side, REACH + 1), 0, 0] = COVER_LOGIT_GAIN
    cls_b[DEMO_CLASS] = -COVER_LOGIT_GAIN * COVER_THRESHOLD

    boxes, class_logits = [], []
    for s in STRIDES:
        grid = INPUT_SIZE // s
        cover = g.op("AveragePool", [mask], kernel_shape=[s, s], strides=[s, s])
        # -c framed by REACH uncovered cells on every side (a 1x1 convolution with padding).
        framed = g.conv(cover, np.full((1, 1, 1, 1), -1.0, np.float32), pads=[REACH] * 4)
        pooled = []
        for side, (dy, dx) in enumerate(SIDES):
            for k in range(2, REACH + 2):
                kernel = [k, 1] if dy else [1, k]
                before = [k - 1 if dy < 0 else 0, k - 1 if dx < 0 else 0]
                after = [k - 1 if dy > 0 else 0, k - 1 if dx > 0 else 0]
                pooled.append(g.op("MaxPool", [framed], kernel_shape=kernel, strides=[1, 1],
                                   pads=before + after))
        stacked = g.op("Concat", pooled, axis=1)
        inner = g.op("Slice", [stacked, g.const(np.array([REACH, REACH], np.int64)),
                               g.const(np.array([REACH + grid, REACH + grid], np.int64)),
                               g.const(np.array([2, 3], np.int64))])
        # max(-c) over a window is minus the run: the weights above take the sign into account.
        around_c = g.conv(cover, np.full((1, 1, 3, 3), 1.0 / 9.0, np.float32))
        feat = g.op("Concat", [inner, cover, around_c], axis=1)
        near = g.conv(feat, bins_w, bins_b)
        far = g.conv(feat, -bins_w, -bins_b)
        boxes.append(g.op("Mul", [near, far]))
        class_logits.append(g.conv(feat, cls_w, cls_b))
    extra = slow_branch(g, slow_layers, STRIDES[-1]) if slow_layers else None
    model = finish_head(g, boxes, class_logits, head, last_sum_extra=extra)
    # Zero points and scales of the INT8 container: box logits -12..0 (anything lower is e^-12 of
    # the peak), class scores and score sums 0..1.
    quant = []
    for _ in STRIDES:
        quant += [(127, 12.0 / 255.0), (-128, 1.0 / 255.0), (-128, 1.0 / 255.0)]
    return model, quant


SLOW_WIDTH = 32
SLOW_LAYERS = 5   # 200-400 ms a pass on one core of a PC with OpenCV's CPU backend


def slow_branch(g, layers, stride):
    """Work that changes nothing: `layers` 3x3 convolutions, then zeros at the stride's grid."""
    rng = np.random.default_rng(7)
    x = g.op("AveragePool", ["images"], kernel_shape=[2, 2], strides=[2, 2])
    width = 3
    for _ in range(layers):
        bound = 1.0 / np.sqrt(width * 9)
        x = g.op("Relu", [g.conv(x, rng.uniform(-bound, bound, (SLOW_WIDTH, width, 3, 3)))])
        width = SLOW_WIDTH
    x = g.op("AveragePool", [x], kernel_shape=[stride // 2] * 2, strides=[stride // 2] * 2)
    return g.conv(x, np.zeros((1, width, 1, 1), np.float32))


def make_random_yolov8(scale, seed, head):
    model = make_yolov8("yolov8" + scale, scale, RandomWeights(seed), head)
    # Box logits of a fresh model stay near their bias 1.0; class scores near 0.
    quant = []
    for _ in STRIDES:
        quant += [(-64, 8.0 / 255.0), (-128, 1.0 / 255.0), (-128, 1.0 / 255.0)]
    return model, quant


def make_fixtures():
    """Graphs of the wrong shape, with seeded random weights: detectors in the standard export
    form with 20 classes and with 17 bins per box side, and a ten-class classifier."""
    rng = np.random.default_rng(3)

    def tiny_export(name, classes, bins):
        g = Graph(name)
        boxes, logits = [], []
        for s in STRIDES:
            x = g.op("AveragePool", ["images"], kernel_shape=[s, s], strides=[s, s])
            boxes.append(g.conv(x, rng.normal(0, 1, (4 * bins, 3, 1, 1))))
            logits.append(g.conv(x, rng.normal(0, 1, (classes, 3, 1, 1))))
        return finish_head(g, boxes, logits, "export", classes=classes, bins=bins)
    g = Graph("classifier")
    pooled = g.op("GlobalAveragePool", ["images"])
    g.conv(pooled, rng.normal(0, 1, (10, 3, 1, 1)), np.zeros(10, np.float32), output="logits")
    classifier = g.model(["logits"], [[1, 10, 1, 1]])
    return {"other_classes.onnx": tiny_export("other_classes", 20, REG_MAX),
            "too_many_bins.onnx": tiny_export("too_many_bins", NUM_CLASSES, 17),
            "classifier.onnx": classifier}


# --- Files -----------------------------------------------------------------------------------

MODELS = {
    "demo_detector": lambda head: make_demo_detector(head),
    "demo_detector_slow": lambda head: make_demo_detector(head, SLOW_LAYERS),
    "yolov8n": lambda head: make_random_yolov8("n", 8, head),
    "yolov8s": lambda head: make_random_yolov8("s", 16, head),
    "yolov8m": lambda head: make_random_yolov8("m", 32, head),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("output_dir")
    parser.add_argument("--only", nargs="*", choices=sorted(MODELS), help="models to make")
    parser.add_argument("--fixtures", action="store_true", help="also the graphs of the wrong shape")
    args = parser.parse_args()
    os.makedirs(args.output_dir, exist_ok=True)
    if args.fixtures:
        for file_name, model in make_fixtures().items():
            write_atomic(os.path.join(args.output_dir, file_name), model.SerializeToString())
    for name in args.only or MODELS:
        head, quant = MODELS[name]("rknn")
        data = head.SerializeToString()
        write_atomic(os.path.join(args.output_dir, name + "_rk3588.rknn"), container(data, quant))
        if name == "demo_detector":
            write_atomic(os.path.join(args.output_dir, name + "_head.onnx"), data)
        export, _ = MODELS[name]("export")
        write_atomic(os.path.join(args.output_dir, name + ".onnx"), export.SerializeToString())
        print("make_models: %s (%.1f MB)" % (name, len(data) / 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main())
