#!/usr/bin/python3
"""Makes the project's own detection models, in the form the NPU-runtime stand-in loads.

No YOLOv8 weights can be downloaded here, so every model is made from scratch with Debian's
python3-onnx and python3-numpy:

- demo_detector: a hand-set network in the YOLOv8 RKNN head layout (per stride 8, 16, 32: a box
  distribution of 4 x 16 bins, 80 class scores, a score sum) that really finds strongly coloured
  axis-aligned rectangles on a less coloured background and reports them as COCO class 62 "tv".
  How it works is written at make_demo_detector().
- demo_detector_slow: the same detector with a side branch of convolutions that changes no output
  and makes a pass cost about what YOLOv8n costs on a PC (a few hundred ms), for the tests of
  what a slow detector looks like on the ai stream.
- yolov8n, yolov8s, yolov8m: the real YOLOv8 detection architectures (layers, widths, depths,
  RKNN head layout) with seeded random weights, initialised the way YOLOv8 initialises a new model
  (PyTorch's default convolution init, batch norm folded at its initial values, class biases
  log(5 / 80 / (640 / stride)^2)). Like a trained model they report few candidates; they detect
  nothing. They exist to measure speed.

Each model is written twice:
- NAME.onnx: plain ONNX (opset 11, kernel_shape on every Conv), FP32 NCHW outputs;
- NAME_rk3588.rknn: the stand-in's container (platform/rknn/rknn_api.h): the same ONNX behind a
  header that presents the outputs as INT8 NCHW with a zero point and scale per output, as a
  quantised board model delivers them.

Usage: make_models.py OUTPUT_DIR [--only NAME ...]
"""

import argparse
import os
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 11
NUM_CLASSES = 80
REG_MAX = 16
STRIDES = (8, 16, 32)
INPUT_SIZE = 640

# Container header (see platform/rknn/rknn_api.h): magic, header bytes, version, input layout,
# input type, output layout, output type, output count, then (zero point, scale) per output.
CONTAINER_MAGIC = b"TSRKNN01"
LAYOUT_NCHW, LAYOUT_NHWC = 0, 1
TYPE_FP32, TYPE_INT8, TYPE_UINT8 = 0, 2, 3


class Graph:
    """A small ONNX graph builder: every node gets a unique output name."""

    def __init__(self, name):
        self.name = name
        self.nodes = []
        self.initializers = []
        self.count = 0

    def _name(self, prefix):
        self.count += 1
        return "%s_%d" % (prefix, self.count)

    def const(self, array, prefix="c"):
        name = self._name(prefix)
        self.initializers.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def op(self, op_type, inputs, output=None, **attrs):
        output = output or self._name(op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [output], **attrs))
        return output

    def conv(self, x, weight, bias=None, stride=1, pads=None, output=None):
        weight = np.asarray(weight, dtype=np.float32)
        kh, kw = weight.shape[2], weight.shape[3]
        if pads is None:
            pads = [kh // 2, kw // 2, kh // 2, kw // 2]
        inputs = [x, self.const(weight, "w")]
        if bias is not None:
            inputs.append(self.const(np.asarray(bias, dtype=np.float32), "b"))
        # OpenCV 4.6 reads the kernel size only from this attribute.
        return self.op("Conv", inputs, output, kernel_shape=[kh, kw], strides=[stride, stride],
                       pads=pads)

    def model(self, outputs, output_shapes):
        graph = helper.make_graph(
            self.nodes, self.name,
            [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, INPUT_SIZE, INPUT_SIZE])],
            [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in zip(outputs, output_shapes)],
            self.initializers)
        model = helper.make_model(graph, producer_name="tesmora-make-models",
                                  opset_imports=[helper.make_opsetid("", OPSET)])
        model.ir_version = 6
        onnx.checker.check_model(model)
        return model


def head_output_shapes():
    shapes = []
    for s in STRIDES:
        g = INPUT_SIZE // s
        shapes += [[1, 4 * REG_MAX, g, g], [1, NUM_CLASSES, g, g], [1, 1, g, g]]
    return shapes


def head_output_names():
    names = []
    for s in STRIDES:
        names += ["box_s%d" % s, "cls_s%d" % s, "score_sum_s%d" % s]
    return names


def score_sum(g, cls, output):
    """The RKNN head's third tensor: the class scores summed over channels, limited to 0..1."""
    # min(max(sum, 0), 1) = relu(sum) - relu(sum - 1): OpenCV 4.6 reads Clip only in its opset-6
    # form, so the limit is built from a convolution and ReLUs.
    both = g.conv(cls, np.ones((2, NUM_CLASSES, 1, 1), np.float32), np.array([0.0, -1.0], np.float32))
    return g.conv(g.op("Relu", [both]), np.array([1.0, -1.0], np.float32).reshape(1, 2, 1, 1),
                  output=output)


# --- The demo detector ----------------------------------------------------------------------

DEMO_CLASS = 62            # COCO "tv"
SATURATION_LOW = 0.30      # colourfulness (max - min of R, G, B in 0..1) below which: background
SATURATION_FULL = 0.40     # ... and from which a pixel counts fully as object
COVER_LOGIT_GAIN = 20.0    # class logit per unit of 3x3-cell coverage
COVER_THRESHOLD = 0.80     # coverage at which the class score is 0.5
REACH = 15                 # cells: the longest run a box side measures at its stride
BIN_SHARPNESS = 1.0        # beta of the box distribution logits -beta * (bin - distance)^2
SIDES = [(0, -1), (-1, 0), (0, 1), (1, 0)]  # left, top, right, bottom as (dy, dx)


def make_demo_detector(slow_layers=0):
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

    outputs = head_output_names()
    for i, s in enumerate(STRIDES):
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
        g.op("Mul", [near, far], outputs[3 * i])
        cls = g.op("Sigmoid", [g.conv(feat, cls_w, cls_b)], outputs[3 * i + 1])
        last = slow_layers and i == len(STRIDES) - 1
        total = score_sum(g, cls, None if last else outputs[3 * i + 2])
        if last:
            g.op("Add", [total, slow_branch(g, slow_layers, s)], outputs[3 * i + 2])
    # Zero points and scales of the INT8 container: box logits -12..0 (anything lower is e^-12 of
    # the peak), class scores and score sums 0..1.
    quant = []
    for _ in STRIDES:
        quant += [(127, 12.0 / 255.0), (-128, 1.0 / 255.0), (-128, 1.0 / 255.0)]
    return g.model(outputs, head_output_shapes()), quant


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


# --- YOLOv8 n/s/m with random weights -------------------------------------------------------

# depth multiple, width multiple, max channels (ultralytics yolov8.yaml scales)
SCALES = {"yolov8n": (0.33, 0.25, 1024), "yolov8s": (0.33, 0.50, 1024), "yolov8m": (0.67, 0.75, 768)}


class RandomYolo:
    def __init__(self, g, seed):
        self.g = g
        self.rng = np.random.default_rng(seed)

    def weight(self, c2, c1, k):
        bound = 1.0 / np.sqrt(c1 * k * k)  # kaiming_uniform(a=sqrt(5)): U(-1/sqrt(fan_in), ...)
        return self.rng.uniform(-bound, bound, (c2, c1, k, k)).astype(np.float32)

    def conv_bn_silu(self, x, c1, c2, k=1, s=1):
        # Conv2d(bias=False) + BatchNorm2d(eps=1e-3) at its initial values, folded.
        w = self.weight(c2, c1, k) / np.sqrt(1.0 + 1e-3)
        y = self.g.conv(x, w, np.zeros(c2, np.float32), stride=s)
        return self.g.op("Mul", [y, self.g.op("Sigmoid", [y])])

    def bottleneck(self, x, c, shortcut):
        y = self.conv_bn_silu(self.conv_bn_silu(x, c, c, 3), c, c, 3)
        return self.g.op("Add", [x, y]) if shortcut else y

    def c2f(self, x, c1, c2, n, shortcut):
        c = c2 // 2
        y = self.conv_bn_silu(x, c1, 2 * c, 1)
        a, b = self.g._name("split"), self.g._name("split")
        self.g.nodes.append(helper.make_node("Split", [y], [a, b], axis=1, split=[c, c]))
        parts = [a, b]
        for _ in range(n):
            parts.append(self.bottleneck(parts[-1], c, shortcut))
        return self.conv_bn_silu(self.g.op("Concat", parts, axis=1), (2 + n) * c, c2, 1)

    def sppf(self, x, c1, c2):
        c = c1 // 2
        y = [self.conv_bn_silu(x, c1, c, 1)]
        for _ in range(3):
            y.append(self.g.op("MaxPool", [y[-1]], kernel_shape=[5, 5], strides=[1, 1], pads=[2, 2, 2, 2]))
        return self.conv_bn_silu(self.g.op("Concat", y, axis=1), 4 * c, c2, 1)

    def upsample(self, x):
        roi = self.g.const(np.zeros(0, np.float32))
        scales = self.g.const(np.array([1, 1, 2, 2], np.float32))
        return self.g.op("Resize", [x, roi, scales], mode="nearest")


def make_random_yolov8(name, seed):
    depth, width, max_ch = SCALES[name]

    def ch(c):
        return int(np.ceil(min(c, max_ch) * width / 8) * 8)

    def rep(n):
        return max(round(n * depth), 1)

    g = Graph(name)
    m = RandomYolo(g, seed)
    c64, c128, c256, c512, c1024 = ch(64), ch(128), ch(256), ch(512), ch(1024)
    x = m.conv_bn_silu("images", 3, c64, 3, 2)
    x = m.conv_bn_silu(x, c64, c128, 3, 2)
    x = m.c2f(x, c128, c128, rep(3), True)
    x = m.conv_bn_silu(x, c128, c256, 3, 2)
    p3 = m.c2f(x, c256, c256, rep(6), True)
    x = m.conv_bn_silu(p3, c256, c512, 3, 2)
    p4 = m.c2f(x, c512, c512, rep(6), True)
    x = m.conv_bn_silu(p4, c512, c1024, 3, 2)
    x = m.c2f(x, c1024, c1024, rep(3), True)
    p5 = m.sppf(x, c1024, c1024)

    h4 = m.c2f(g.op("Concat", [m.upsample(p5), p4], axis=1), c1024 + c512, c512, rep(3), False)
    n3 = m.c2f(g.op("Concat", [m.upsample(h4), p3], axis=1), c512 + c256, c256, rep(3), False)
    n4 = m.c2f(g.op("Concat", [m.conv_bn_silu(n3, c256, c256, 3, 2), h4], axis=1), c256 + c512, c512,
               rep(3), False)
    n5 = m.c2f(g.op("Concat", [m.conv_bn_silu(n4, c512, c512, 3, 2), p5], axis=1), c512 + c1024, c1024,
               rep(3), False)

    # Detect head, RKNN layout: per level a box branch (cv2), a class branch (cv3) with sigmoid,
    # and the score sum.
    c2 = max(16, c256 // 4, 4 * REG_MAX)
    c3 = max(c256, min(NUM_CLASSES, 100))
    outputs = head_output_names()
    for i, (feat, cin, s) in enumerate(zip((n3, n4, n5), (c256, c512, c1024), STRIDES)):
        b = m.conv_bn_silu(m.conv_bn_silu(feat, cin, c2, 3), c2, c2, 3)
        g.conv(b, m.weight(4 * REG_MAX, c2, 1), np.ones(4 * REG_MAX, np.float32), output=outputs[3 * i])
        c = m.conv_bn_silu(m.conv_bn_silu(feat, cin, c3, 3), c3, c3, 3)
        cls_bias = np.full(NUM_CLASSES, np.log(5.0 / NUM_CLASSES / (INPUT_SIZE / s) ** 2), np.float32)
        cls = g.op("Sigmoid", [g.conv(c, m.weight(NUM_CLASSES, c3, 1), cls_bias)], outputs[3 * i + 1])
        score_sum(g, cls, outputs[3 * i + 2])
    # Box logits of a fresh model stay near their bias 1.0; class scores near 0.
    quant = []
    for _ in STRIDES:
        quant += [(-64, 8.0 / 255.0), (-128, 1.0 / 255.0), (-128, 1.0 / 255.0)]
    return g.model(outputs, head_output_shapes()), quant


# --- Files -----------------------------------------------------------------------------------

def container(onnx_bytes, quant, output_layout=LAYOUT_NCHW, output_type=TYPE_INT8,
              input_layout=LAYOUT_NHWC, input_type=TYPE_UINT8):
    header_bytes = 24 + 8 * len(quant)
    header = CONTAINER_MAGIC + struct.pack("<IIBBBBI", header_bytes, 1, input_layout, input_type,
                                           output_layout, output_type, len(quant))
    for zp, scale in quant:
        header += struct.pack("<if", zp, scale)
    assert len(header) == header_bytes
    return header + onnx_bytes


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


MODELS = {
    "demo_detector": make_demo_detector,
    "demo_detector_slow": lambda: make_demo_detector(SLOW_LAYERS),
    "yolov8n": lambda: make_random_yolov8("yolov8n", 8),
    "yolov8s": lambda: make_random_yolov8("yolov8s", 16),
    "yolov8m": lambda: make_random_yolov8("yolov8m", 32),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("output_dir")
    parser.add_argument("--only", nargs="*", choices=sorted(MODELS), help="models to make")
    args = parser.parse_args()
    os.makedirs(args.output_dir, exist_ok=True)
    for name in args.only or MODELS:
        model, quant = MODELS[name]()
        data = model.SerializeToString()
        write_atomic(os.path.join(args.output_dir, name + ".onnx"), data)
        write_atomic(os.path.join(args.output_dir, name + "_rk3588.rknn"), container(data, quant))
        print("make_models: %s (%.1f MB)" % (name, len(data) / 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main())
