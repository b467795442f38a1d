"""A second, independent real detector for the tests: DETR with a ResNet-50 backbone, trained on
COCO (facebook/detr-resnet-50 on Hugging Face, Apache-2.0), as an ONNX graph that onnxruntime runs.

The graph is built here with onnx and numpy from the checkpoint's safetensors weights: the
ResNet-50 (batch norms folded into the convolutions), the 1x1 projection to 256 channels, the
sine position embedding of the feature map (a constant, for the graph's fixed input size), six
encoder and six decoder layers (post-norm, eight heads), and the class and box heads. It reads
the picture at its own size (no resize: the checkpoint was trained at shorter sides of 480 to
800 pixels), RGB normalised with ImageNet's mean and deviation.

    model = DetrReference(height, width)        # downloads the weights once (huggingface_hub)
    boxes = model.detect(rgb, threshold=0.7)    # [(label, score, x1, y1, x2, y2)], pixels
"""

import math
import os
import sys

import numpy as np
import onnxruntime as ort
from onnx import TensorProto, helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools", "models"))
from yolov8_graph import Graph  # noqa: E402

REPOSITORY = "facebook/detr-resnet-50"
REVISION = "1d5f47bd3bdd2c4bbfa585418ffe6da5028b4c0b"  # the weights the tests' figures come from
HEADS = 8
D_MODEL = 256
BN_EPS = 1e-5
LN_EPS = 1e-5
MEAN = np.array([0.485, 0.456, 0.406], dtype=np.float32)
STD = np.array([0.229, 0.224, 0.225], dtype=np.float32)
LAYERS = (3, 4, 6, 3)


class _Graph(Graph):
    """The ONNX builder of our YOLOv8 graphs, with the layers of DETR, reading `weights`."""

    def __init__(self, weights):
        super().__init__("detr_resnet50")
        self.w = weights

    def conv_bn(self, x, conv, bn, stride=1, relu=True):
        w = self.w[conv + ".weight"]
        scale = self.w[bn + ".weight"] / np.sqrt(self.w[bn + ".running_var"] + BN_EPS)
        bias = self.w[bn + ".bias"] - self.w[bn + ".running_mean"] * scale
        k = w.shape[2]
        y = self.op("Conv", [x, self.const((w * scale[:, None, None, None]).astype(np.float32)),
                             self.const(bias.astype(np.float32))],
                    kernel_shape=[k, k], strides=[stride, stride], pads=[k // 2] * 4)
        return self.op("Relu", [y]) if relu else y

    def linear(self, x, prefix, relu=False):
        y = self.op("MatMul", [x, self.const(self.w[prefix + ".weight"].T.astype(np.float32))])
        y = self.op("Add", [y, self.const(self.w[prefix + ".bias"].astype(np.float32))])
        return self.op("Relu", [y]) if relu else y

    def layer_norm(self, x, prefix):
        return self.op("LayerNormalization", [x, self.const(self.w[prefix + ".weight"]),
                                              self.const(self.w[prefix + ".bias"])],
                       axis=-1, epsilon=LN_EPS)

    def heads(self, x, length):
        # [length, 256] -> [8, length, 32]
        y = self.op("Reshape", [x, self.const(np.array([length, HEADS, D_MODEL // HEADS], np.int64))])
        return self.op("Transpose", [y], perm=[1, 0, 2])

    def attention(self, prefix, query, key, value, nq, nk):
        scaling = (D_MODEL // HEADS) ** -0.5
        q = self.op("Mul", [self.linear(query, prefix + ".q_proj"), self.const(np.float32(scaling))])
        k = self.linear(key, prefix + ".k_proj")
        v = self.linear(value, prefix + ".v_proj")
        scores = self.op("MatMul", [self.heads(q, nq),
                                    self.op("Transpose", [self.heads(k, nk)], perm=[0, 2, 1])])
        mixed = self.op("MatMul", [self.op("Softmax", [scores], axis=-1), self.heads(v, nk)])
        mixed = self.op("Reshape", [self.op("Transpose", [mixed], perm=[1, 0, 2]),
                                    self.const(np.array([nq, D_MODEL], np.int64))])
        return self.linear(mixed, prefix + ".out_proj")

    def ffn(self, x, prefix):
        return self.linear(self.linear(x, prefix + "fc1", relu=True), prefix + "fc2")


def position_embedding(h, w):
    """The sine embedding of an unpadded h x w feature map, [h * w, 256]."""
    half = D_MODEL // 2
    y = np.arange(1, h + 1, dtype=np.float32)[:, None].repeat(w, 1)
    x = np.arange(1, w + 1, dtype=np.float32)[None, :].repeat(h, 0)
    y = y / (h + 1e-6) * 2 * math.pi
    x = x / (w + 1e-6) * 2 * math.pi
    dim_t = 10000.0 ** (2 * (np.arange(half) // 2) / half)

    def embed(v):
        p = v[:, :, None] / dim_t
        return np.stack((np.sin(p[:, :, 0::2]), np.cos(p[:, :, 1::2])), axis=3).reshape(h, w, half)

    return np.concatenate((embed(y), embed(x)), axis=2).reshape(h * w, D_MODEL).astype(np.float32)


def build(weights, height, width):
    """The whole detector for pictures of height x width: input "pixels" [1, 3, H, W] (normalised
    RGB), outputs "logits" [100, 92] and "boxes" [100, 4] (centre x, y, width, height, 0..1)."""
    w = {k[len("model."):] if k.startswith("model.") else k: v for k, v in weights.items()}
    g = _Graph(w)
    bb = "backbone.conv_encoder.model."
    x = g.conv_bn("pixels", bb + "conv1", bb + "bn1", stride=2)
    x = g.op("MaxPool", [x], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])
    for stage, blocks in enumerate(LAYERS):
        for b in range(blocks):
            p = "%slayer%d.%d." % (bb, stage + 1, b)
            stride = 2 if b == 0 and stage > 0 else 1
            y = g.conv_bn(x, p + "conv1", p + "bn1")
            y = g.conv_bn(y, p + "conv2", p + "bn2", stride=stride)
            y = g.conv_bn(y, p + "conv3", p + "bn3", relu=False)
            shortcut = g.conv_bn(x, p + "downsample.0", p + "downsample.1", stride=stride,
                                 relu=False) if b == 0 else x
            x = g.op("Relu", [g.op("Add", [y, shortcut])])
    fh, fw = -(-height // 32), -(-width // 32)  # each stride-2 step rounds up
    proj = w["input_projection.weight"]
    x = g.op("Conv", [x, g.const(proj), g.const(w["input_projection.bias"])], kernel_shape=[1, 1])
    tokens = fh * fw
    x = g.op("Transpose", [g.op("Reshape", [x, g.const(np.array([D_MODEL, tokens], np.int64))])],
             perm=[1, 0])
    pos = g.const(position_embedding(fh, fw))
    for i in range(6):
        p = "encoder.layers.%d." % i
        qk = g.op("Add", [x, pos])
        x = g.layer_norm(g.op("Add", [x, g.attention(p + "self_attn", qk, qk, x, tokens, tokens)]),
                         p + "self_attn_layer_norm")
        x = g.layer_norm(g.op("Add", [x, g.ffn(x, p)]), p + "final_layer_norm")
    memory, memory_keys = x, g.op("Add", [x, pos])
    queries = w["query_position_embeddings.weight"]
    nq = queries.shape[0]
    query_pos = g.const(queries)
    h = g.const(np.zeros_like(queries))
    for i in range(6):
        p = "decoder.layers.%d." % i
        qk = g.op("Add", [h, query_pos])
        h = g.layer_norm(g.op("Add", [h, g.attention(p + "self_attn", qk, qk, h, nq, nq)]),
                         p + "self_attn_layer_norm")
        q = g.op("Add", [h, query_pos])
        h = g.layer_norm(g.op("Add", [h, g.attention(p + "encoder_attn", q, memory_keys, memory,
                                                     nq, tokens)]),
                         p + "encoder_attn_layer_norm")
        h = g.layer_norm(g.op("Add", [h, g.ffn(h, p)]), p + "final_layer_norm")
    h = g.layer_norm(h, "decoder.layernorm")
    logits = g.linear(h, "class_labels_classifier")
    b = g.linear(g.linear(h, "bbox_predictor.layers.0", relu=True), "bbox_predictor.layers.1",
                 relu=True)
    boxes = g.op("Sigmoid", [g.linear(b, "bbox_predictor.layers.2")])
    g.nodes.append(helper.make_node("Identity", [logits], ["logits"]))
    g.nodes.append(helper.make_node("Identity", [boxes], ["boxes"]))
    graph = helper.make_graph(
        g.nodes, g.name,
        [helper.make_tensor_value_info("pixels", TensorProto.FLOAT, [1, 3, height, width])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [nq, 92]),
         helper.make_tensor_value_info("boxes", TensorProto.FLOAT, [nq, 4])],
        g.initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


class DetrReference:
    def __init__(self, height, width, threads=None):
        import json

        from huggingface_hub import hf_hub_download
        from safetensors.numpy import load_file

        weights = load_file(hf_hub_download(REPOSITORY, "model.safetensors", revision=REVISION))
        with open(hf_hub_download(REPOSITORY, "config.json", revision=REVISION)) as f:
            self.labels = {int(k): v for k, v in json.load(f)["id2label"].items()}
        options = ort.SessionOptions()
        if threads:
            options.intra_op_num_threads = threads
        model = build(weights, height, width)
        self.session = ort.InferenceSession(model.SerializeToString(), options,
                                            providers=["CPUExecutionProvider"])
        self.height, self.width = height, width

    def detect(self, rgb, threshold=0.7):
        """rgb: uint8 [H, W, 3]. Boxes whose best class (not "no object") scores above
        `threshold`, as (label, score, x1, y1, x2, y2) in pixels."""
        pixels = ((rgb.astype(np.float32) / 255.0 - MEAN) / STD).transpose(2, 0, 1)[None]
        logits, boxes = self.session.run(None, {"pixels": np.ascontiguousarray(pixels)})
        e = np.exp(logits - logits.max(axis=1, keepdims=True))
        probs = (e / e.sum(axis=1, keepdims=True))[:, :-1]
        found = []
        for q in np.nonzero(probs.max(axis=1) > threshold)[0]:
            c = int(probs[q].argmax())
            cx, cy, bw, bh = boxes[q]
            found.append((self.labels.get(c, str(c)), float(probs[q, c]),
                          float((cx - bw / 2) * self.width), float((cy - bh / 2) * self.height),
                          float((cx + bw / 2) * self.width), float((cy + bh / 2) * self.height)))
        return found
