"""YOLOv8 detection graphs in ONNX, built with python3-onnx and numpy from a source of weights.

Shared by make_models.py (our own models, random weights) and get_model.py (the pretrained
weights from the hub). Two forms of the same network:

- the board's head layout (`head="rknn"`): nine outputs, per stride 8, 16, 32 the box
  distribution [1, 64, g, g] (4 sides x 16 bins, raw logits), the 80 class scores after the
  sigmoid [1, 80, g, g] and the score sum [1, 1, g, g] (the class scores summed, limited to 0..1);
- the standard export (`head="export"`): one output "output0" [1, 84, 8400], per anchor the box
  centre x, y, width, height in input pixels and the 80 class scores after the sigmoid, the form
  the usual `export format=onnx` of a YOLOv8 checkpoint writes. Inside it the per-stride tensors
  are concatenated (box, class logits) on the channel axis, flattened and joined on the anchor axis
  before the decode, as in that export.

Input "images" [1, 3, 640, 640], RGB scaled to 0..1. Opset 11, a kernel_shape on every Conv:
what OpenCV 4.6 reads.
"""

import os
import struct

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 11
NUM_CLASSES = 80
REG_MAX = 16
STRIDES = (8, 16, 32)
INPUT_SIZE = 640
BN_EPS = 1e-3  # the eps YOLOv8 sets on its batch norms

# Container header of the NPU-runtime stand-in (platform/rknn/include/rknn_api.h): magic, header
# bytes, version, input layout, input type, output layout, output type, output count, then
# (zero point, scale) per output.
CONTAINER_MAGIC = b"TSRKNN01"
LAYOUT_NCHW, LAYOUT_NHWC = 0, 1
TYPE_FP32, TYPE_INT8, TYPE_UINT8 = 0, 2, 3

# depth multiple, width multiple, max channels (the YOLOv8 scales)
SCALES = {"n": (0.33, 0.25, 1024), "s": (0.33, 0.50, 1024), "m": (0.67, 0.75, 768),
          "l": (1.00, 1.00, 512), "x": (1.00, 1.25, 512)}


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

    def split(self, x, sizes, axis=1):
        outs = [self._name("split") for _ in sizes]
        self.nodes.append(helper.make_node("Split", [x], outs, axis=axis, split=list(sizes)))
        return outs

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

    def model(self, outputs, output_shapes, producer="tesmora-make-models"):
        graph = helper.make_graph(
            self.nodes, self.name,
            [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, INPUT_SIZE, INPUT_SIZE])],
            [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in zip(outputs, output_shapes)],
            self.initializers)
        model = helper.make_model(graph, producer_name=producer,
                                  opset_imports=[helper.make_opsetid("", OPSET)])
        model.ir_version = 6
        onnx.checker.check_model(model)
        return model


def grids():
    return [INPUT_SIZE // s for s in STRIDES]


def head_output_shapes():
    shapes = []
    for g in grids():
        shapes += [[1, 4 * REG_MAX, g, g], [1, NUM_CLASSES, g, g], [1, 1, g, g]]
    return shapes


def head_output_names():
    names = []
    for s in STRIDES:
        names += ["box_s%d" % s, "cls_s%d" % s, "score_sum_s%d" % s]
    return names


def score_sum(g, cls, output, classes=NUM_CLASSES):
    """The board head's third tensor: the class scores summed over channels, limited to 0..1."""
    # min(max(sum, 0), 1) = relu(sum) - relu(sum - 1): OpenCV 4.6 reads Clip only in its opset-6
    # form, so the limit is built from a convolution and ReLUs.
    both = g.conv(cls, np.ones((2, classes, 1, 1), np.float32), np.array([0.0, -1.0], np.float32))
    return g.conv(g.op("Relu", [both]), np.array([1.0, -1.0], np.float32).reshape(1, 2, 1, 1),
                  output=output)


def rename(g, old, new):
    """Gives the tensor `old` the name `new` everywhere in the graph."""
    for node in g.nodes:
        for names in (node.input, node.output):
            for k, name in enumerate(names):
                if name == old:
                    names[k] = new


def finish_head(g, boxes, class_logits, head, producer="tesmora-make-models", last_sum_extra=None,
                classes=NUM_CLASSES, bins=REG_MAX):
    """The model from per-stride box logits [1, 64, g, g] and class logits [1, classes, g, g].
    `last_sum_extra` (rknn form only): a [1, 1, 20, 20] tensor added to the last score sum."""
    if head == "rknn":
        outputs = head_output_names()
        shapes = []
        for i, (box, logits) in enumerate(zip(boxes, class_logits)):
            rename(g, box, outputs[3 * i])
            cls = g.op("Sigmoid", [logits], outputs[3 * i + 1])
            last = last_sum_extra is not None and i == len(boxes) - 1
            total = score_sum(g, cls, None if last else outputs[3 * i + 2], classes)
            if last:
                g.op("Add", [total, last_sum_extra], outputs[3 * i + 2])
            grid = grids()[i]
            shapes += [[1, 4 * REG_MAX, grid, grid], [1, classes, grid, grid], [1, 1, grid, grid]]
        return g.model(outputs, shapes, producer)
    if head != "export":
        raise ValueError("head is 'rknn' or 'export'")
    channels = 4 * bins + classes
    flat = []
    for box, logits in zip(boxes, class_logits):
        joined = g.op("Concat", [box, logits], axis=1)
        flat.append(g.op("Reshape", [joined, g.const(np.array([1, channels, -1], np.int64))]))
    anchors_all = g.op("Concat", flat, axis=2)
    box, logits = g.split(anchors_all, [4 * bins, classes])
    n = sum(x * x for x in grids())
    # Distribution focal loss decode: softmax over the 16 bins of each side, then the expectation.
    sides = g.op("Reshape", [box, g.const(np.array([1, 4, bins, n], np.int64))])
    bins_last = g.op("Transpose", [sides], perm=[0, 1, 3, 2])
    soft = g.op("Softmax", [bins_last], axis=3)
    dist = g.op("MatMul", [soft, g.const(np.arange(bins, dtype=np.float32).reshape(bins, 1))])
    dist = g.op("Reshape", [dist, g.const(np.array([1, 4, n], np.int64))])
    lt, rb = g.split(dist, [2, 2])
    centres, strides = [], []
    for s, grid in zip(STRIDES, grids()):
        ys, xs = np.meshgrid(np.arange(grid, dtype=np.float32), np.arange(grid, dtype=np.float32),
                             indexing="ij")
        centres.append(np.stack([xs.ravel() + 0.5, ys.ravel() + 0.5]))
        strides.append(np.full(grid * grid, s, np.float32))
    anchor_points = g.const(np.concatenate(centres, axis=1)[None])
    x1y1 = g.op("Sub", [anchor_points, lt])
    x2y2 = g.op("Add", [anchor_points, rb])
    centre = g.op("Div", [g.op("Add", [x1y1, x2y2]), g.const(np.array(2.0, np.float32))])
    size = g.op("Sub", [x2y2, x1y1])
    dbox = g.op("Mul", [g.op("Concat", [centre, size], axis=1),
                        g.const(np.concatenate(strides)[None, None])])
    g.op("Concat", [dbox, g.op("Sigmoid", [logits])], "output0", axis=1)
    return g.model(["output0"], [[1, 4 + classes, n]], producer)


class RandomWeights:
    """Seeded weights initialised the way YOLOv8 initialises a new model: PyTorch's default
    convolution init, batch norm folded at its initial values, class biases
    log(5 / 80 / (640 / stride)^2) and box biases 1.0. Like a trained model they report few
    candidates; they detect nothing."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)

    def _weight(self, c2, c1, k):
        bound = 1.0 / np.sqrt(c1 * k * k)  # kaiming_uniform(a=sqrt(5)): U(-1/sqrt(fan_in), ...)
        return self.rng.uniform(-bound, bound, (c2, c1, k, k)).astype(np.float32)

    def conv_bn(self, path, c1, c2, k):
        del path
        return self._weight(c2, c1, k) / np.sqrt(1.0 + BN_EPS), np.zeros(c2, np.float32)

    def conv(self, path, c1, c2, k, bias_kind):
        del path
        if bias_kind == "box":
            bias = np.ones(c2, np.float32)
        else:
            stride = STRIDES[int(bias_kind[-1])]
            bias = np.full(c2, np.log(5.0 / NUM_CLASSES / (INPUT_SIZE / stride) ** 2), np.float32)
        return self._weight(c2, c1, k), bias


class Yolov8:
    """The YOLOv8 detection network (backbone, neck, Detect head) over a source of weights.

    `weights` gives, by the checkpoint's module path ("model.0", "model.22.cv2.1.2", ...):
    conv_bn(path, c1, c2, k) -> (weight, bias) of a Conv2d + BatchNorm2d with the norm folded in,
    and conv(path, c1, c2, k, bias_kind) -> (weight, bias) of a plain Conv2d with bias."""

    def __init__(self, g, weights, scale):
        self.g = g
        self.w = weights
        self.depth, self.width, self.max_ch = SCALES[scale]

    def ch(self, c):
        return int(np.ceil(min(c, self.max_ch) * self.width / 8) * 8)

    def rep(self, n):
        return max(round(n * self.depth), 1)

    def conv_bn_silu(self, path, x, c1, c2, k=1, s=1):
        w, b = self.w.conv_bn(path, c1, c2, k)
        y = self.g.conv(x, w, b, stride=s)
        return self.g.op("Mul", [y, self.g.op("Sigmoid", [y])])

    def bottleneck(self, path, x, c, shortcut):
        y = self.conv_bn_silu(path + ".cv2", self.conv_bn_silu(path + ".cv1", x, c, c, 3), c, c, 3)
        return self.g.op("Add", [x, y]) if shortcut else y

    def c2f(self, path, x, c1, c2, n, shortcut):
        c = c2 // 2
        parts = self.g.split(self.conv_bn_silu(path + ".cv1", x, c1, 2 * c, 1), [c, c])
        for j in range(n):
            parts.append(self.bottleneck("%s.m.%d" % (path, j), parts[-1], c, shortcut))
        return self.conv_bn_silu(path + ".cv2", self.g.op("Concat", parts, axis=1), (2 + n) * c, c2, 1)

    def sppf(self, path, x, c1, c2):
        c = c1 // 2
        y = [self.conv_bn_silu(path + ".cv1", x, c1, c, 1)]
        for _ in range(3):
            y.append(self.g.op("MaxPool", [y[-1]], kernel_shape=[5, 5], strides=[1, 1], pads=[2, 2, 2, 2]))
        return self.conv_bn_silu(path + ".cv2", self.g.op("Concat", y, axis=1), 4 * c, c2, 1)

    def upsample(self, x):
        roi = self.g.const(np.zeros(0, np.float32))
        scales = self.g.const(np.array([1, 1, 2, 2], np.float32))
        return self.g.op("Resize", [x, roi, scales], mode="nearest")

    def features(self):
        """The three neck outputs (strides 8, 16, 32) with their channel counts."""
        m, ch, rep, cat = self, self.ch, self.rep, self.g.op
        c64, c128, c256, c512, c1024 = ch(64), ch(128), ch(256), ch(512), ch(1024)
        x = m.conv_bn_silu("model.0", "images", 3, c64, 3, 2)
        x = m.conv_bn_silu("model.1", x, c64, c128, 3, 2)
        x = m.c2f("model.2", x, c128, c128, rep(3), True)
        x = m.conv_bn_silu("model.3", x, c128, c256, 3, 2)
        p3 = m.c2f("model.4", x, c256, c256, rep(6), True)
        x = m.conv_bn_silu("model.5", p3, c256, c512, 3, 2)
        p4 = m.c2f("model.6", x, c512, c512, rep(6), True)
        x = m.conv_bn_silu("model.7", p4, c512, c1024, 3, 2)
        x = m.c2f("model.8", x, c1024, c1024, rep(3), True)
        p5 = m.sppf("model.9", x, c1024, c1024)
        h4 = m.c2f("model.12", cat("Concat", [m.upsample(p5), p4], axis=1), c1024 + c512, c512, rep(3), False)
        n3 = m.c2f("model.15", cat("Concat", [m.upsample(h4), p3], axis=1), c512 + c256, c256, rep(3), False)
        n4 = m.c2f("model.18", cat("Concat", [m.conv_bn_silu("model.16", n3, c256, c256, 3, 2), h4], axis=1),
                   c256 + c512, c512, rep(3), False)
        n5 = m.c2f("model.21", cat("Concat", [m.conv_bn_silu("model.19", n4, c512, c512, 3, 2), p5], axis=1),
                   c512 + c1024, c1024, rep(3), False)
        return [(n3, c256), (n4, c512), (n5, c1024)]

    def head_logits(self):
        """Per stride the box logits (cv2) and the class logits (cv3) of the Detect head."""
        c2 = max(16, self.ch(256) // 4, 4 * REG_MAX)
        c3 = max(self.ch(256), min(NUM_CLASSES, 100))
        boxes, classes = [], []
        for i, (feat, cin) in enumerate(self.features()):
            b = "model.22.cv2.%d" % i
            x = self.conv_bn_silu(b + ".1", self.conv_bn_silu(b + ".0", feat, cin, c2, 3), c2, c2, 3)
            w, bias = self.w.conv(b + ".2", c2, 4 * REG_MAX, 1, "box")
            boxes.append(self.g.conv(x, w, bias))
            c = "model.22.cv3.%d" % i
            x = self.conv_bn_silu(c + ".1", self.conv_bn_silu(c + ".0", feat, cin, c3, 3), c3, c3, 3)
            w, bias = self.w.conv(c + ".2", c3, NUM_CLASSES, 1, "cls%d" % i)
            classes.append(self.g.conv(x, w, bias))
        return boxes, classes


def make_yolov8(name, scale, weights, head, producer="tesmora-make-models"):
    g = Graph(name)
    boxes, classes = Yolov8(g, weights, scale).head_logits()
    return finish_head(g, boxes, classes, head, producer)


def container(onnx_bytes, quant, output_layout=LAYOUT_NCHW, output_type=TYPE_INT8,
              input_layout=LAYOUT_NHWC, input_type=TYPE_UINT8):
    """The stand-in's container: the header that presents the tensors, then the ONNX bytes."""
    header_bytes = 24 + 8 * len(quant)
    header = CONTAINER_MAGIC + struct.pack("<IIBBBBI", header_bytes, 1, input_layout, input_type,
                                           output_layout, output_type, len(quant))
    for zp, scale in quant:
        header += struct.pack("<if", zp, scale)
    assert len(header) == header_bytes
    return header + onnx_bytes


def write_atomic(path, data):
    """Writes the file whole or not at all (a reader never finds half a model)."""
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)
