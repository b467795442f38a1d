"""Fetches pretrained COCO YOLOv8 weights from Hugging Face and converts them into the two forms
tesmora and pellam load (run through scripts/get-model, which makes its Python environment):

- OUT/yolov8S.onnx: the standard single-output export ([1, 3, 640, 640] in, [1, 84, 8400] out);
- OUT/yolov8S_rk3588.rknn: the NPU-runtime stand-in's container around the board's nine-output
  head layout, INT8 outputs with a zero point and scale per output, calibrated on real pictures;
- OUT/yolov8S_head.onnx: that nine-output head as plain ONNX (FP32), what the board's model is
  converted from with Rockchip's toolkit (docs/board.md).

The checkpoint is read as data (checkpoint.py: no PyTorch, no code from the file runs) and the
network built again from its weights with the graph builder of our own models (yolov8_graph.py).
onnxruntime runs the converted network once per calibration picture. What was converted, from
which file, is written beside them (OUT/yolov8S.json); a second run with the same converter
finds the files there and does nothing.
"""

import argparse
import glob
import hashlib
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

import checkpoint
import yolov8_graph as yg

CONVERTER_VERSION = 1
# Tried in this order, one try each: the YOLOv8 weights, then YOLO11's (the same head layout).
SOURCES = [("Ultralytics/YOLOv8", "yolov8%s.pt"), ("Ultralytics/YOLO11", "yolo11%s.pt")]
WIDTH_TO_SCALE = {16: "n", 32: "s", 48: "m", 64: "l", 80: "x"}
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Real pictures of Debian's opencv-doc (scripts/opencv-doc-files): people, streets, rooms, things;
# and vtest.avi, people walking across a campus seen from above, as a camera sees them.
STILL_PICTURES = ["messi5.jpg", "basketball1.png", "basketball2.png", "baboon.jpg", "fruits.jpg", "home.jpg",
                  "building.jpg", "aero1.jpg", "aero3.jpg", "licenseplate_motion.jpg", "stuff.jpg", "apple.jpg",
                  "orange.jpg", "squirrel_cls.jpg", "board.jpg", "leuvenA.jpg", "smarties.png", "butterfly.jpg"]
FOOTAGE = "vtest.avi"


def say(text):
    print("get-model: " + text, flush=True)


class ConversionError(Exception):
    pass


# --- Fetching --------------------------------------------------------------------------------

def fetch(size):
    """The checkpoint's local path and its (repository, file), or None with each answer said."""
    from huggingface_hub import get_hf_file_metadata, hf_hub_download, hf_hub_url
    from huggingface_hub.errors import HfHubHTTPError

    answers = []
    for repo, pattern in SOURCES:
        name = pattern % size
        say("asking Hugging Face for %s %s" % (repo, name))
        try:
            get_hf_file_metadata(hf_hub_url(repo, name))
        except HfHubHTTPError as e:
            status = getattr(getattr(e, "response", None), "status_code", None)
            if status in (401, 403, 404):
                say("%s %s: not available here (HTTP %d)" % (repo, name, status))
                answers.append("%s %s: HTTP %d" % (repo, name, status))
                continue
            raise ConversionError("the hub answered %s for %s %s: %s" % (status, repo, name, e)) from None
        except OSError as e:  # no connection, a timeout
            raise ConversionError("cannot reach Hugging Face for %s %s: %s" % (repo, name, e)) from None
        return hf_hub_download(repo, name), (repo, name)
    say("no pretrained weights can be had here: " + "; ".join(answers))
    return None, None


# --- Converting ------------------------------------------------------------------------------

class CheckpointWeights:
    """The weights of a YOLOv8 checkpoint, by module path, batch norms folded into the convs."""

    def __init__(self, tensors, eps):
        self.t = tensors
        self.eps = eps  # module path -> the batch norm's eps

    def _get(self, key, shape):
        if key not in self.t:
            raise ConversionError("the checkpoint has no %s" % key)
        value = self.t[key].astype(np.float32)
        if tuple(value.shape) != tuple(shape):
            raise ConversionError("the checkpoint's %s is %s, the YOLOv8 architecture needs %s"
                                  % (key, tuple(value.shape), tuple(shape)))
        return value

    def conv_bn(self, path, c1, c2, k):
        if path + ".bn.weight" not in self.t:  # a fused checkpoint: the conv has the bias
            return (self._get(path + ".conv.weight", (c2, c1, k, k)), self._get(path + ".conv.bias", (c2,)))
        w = self._get(path + ".conv.weight", (c2, c1, k, k))
        gamma, beta = self._get(path + ".bn.weight", (c2,)), self._get(path + ".bn.bias", (c2,))
        mean, var = self._get(path + ".bn.running_mean", (c2,)), self._get(path + ".bn.running_var", (c2,))
        factor = gamma / np.sqrt(var + self.eps.get(path + ".bn", yg.BN_EPS))
        return w * factor[:, None, None, None], beta - mean * factor

    def conv(self, path, c1, c2, k, bias_kind):
        del bias_kind
        return self._get(path + ".weight", (c2, c1, k, k)), self._get(path + ".bias", (c2,))


def read_yolov8(path):
    """(scale, CheckpointWeights) of an Ultralytics YOLOv8 detection checkpoint."""
    try:
        saved = checkpoint.load(path)
    except checkpoint.CheckpointError as e:
        raise ConversionError(str(e)) from None
    model = None
    if isinstance(saved, dict):
        model = saved.get("model") or saved.get("ema")
    if not isinstance(model, checkpoint.Record) or not model.cls.endswith("DetectionModel"):
        raise ConversionError("%s holds no detection model (found %r)" % (path, model))
    modules = dict(checkpoint.module_tree(model))
    kinds = {p: m.cls.rsplit(".", 1)[-1] for p, m in modules.items()}
    if kinds.get("model.2") != "C2f" or kinds.get("model.22") != "Detect":
        raise ConversionError("%s is not a YOLOv8 detection checkpoint (layer 2 is %s, layer 22 %s): "
                              "only the YOLOv8 architecture is converted"
                              % (path, kinds.get("model.2"), kinds.get("model.22")))
    detect = modules["model.22"].state
    if detect.get("nc") != yg.NUM_CLASSES or detect.get("reg_max", yg.REG_MAX) != yg.REG_MAX:
        raise ConversionError("%s detects %s classes with %s bins; tesmora decodes the 80 COCO classes "
                              "with 16 bins" % (path, detect.get("nc"), detect.get("reg_max")))
    tensors = checkpoint.state_dict(model)
    first = tensors.get("model.0.conv.weight")
    if first is None or first.shape[0] not in WIDTH_TO_SCALE:
        raise ConversionError("%s: the first layer's width does not name a YOLOv8 scale" % path)
    eps = {p: float(m.state.get("eps", yg.BN_EPS)) for p, m in modules.items() if kinds[p] == "BatchNorm2d"}
    return WIDTH_TO_SCALE[first.shape[0]], CheckpointWeights(tensors, eps)


def letterboxed_rgb(picture):
    """A picture as the engine's model input: letterboxed into 640x640 on grey 114, 0..1 NCHW."""
    vf = ("scale=640:640:force_original_aspect_ratio=decrease,"
          "pad=640:640:(ow-iw)/2:(oh-ih)/2:color=0x727272")
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", picture, "-vf", vf, "-frames:v", "1",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    rgb = np.frombuffer(raw, np.uint8).reshape(640, 640, 3)
    return (rgb.transpose(2, 0, 1)[None].astype(np.float32) / 255.0)


def real_pictures(directory, every_s=4):
    """Paths of real pictures: the still pictures of opencv-doc and a frame of vtest.avi every
    `every_s` seconds (written into `directory` as PNG)."""
    listing = subprocess.run([os.path.join(TOP, "scripts", "opencv-doc-files"), FOOTAGE] + STILL_PICTURES,
                             capture_output=True, text=True)
    if listing.returncode != 0:
        raise ConversionError("cannot have opencv-doc's pictures: " + listing.stderr.strip())
    paths = listing.stdout.split()
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", paths[0], "-vf", "fps=1/%d" % every_s,
                    os.path.join(directory, "vtest-%03d.png")], check=True)
    frames = sorted(glob.glob(os.path.join(directory, "vtest-*.png")))
    return frames + paths[1:]


def calibrate(head_model, pictures):
    """Per output (zero point, scale) of the INT8 container: the box distributions over the range
    the pictures give them, class scores and score sums over 0..1."""
    import onnxruntime as ort

    session = ort.InferenceSession(head_model.SerializeToString(), providers=["CPUExecutionProvider"])
    low = [np.inf] * 9
    high = [-np.inf] * 9
    for picture in pictures:
        outputs = session.run(None, {"images": letterboxed_rgb(picture)})
        for i, out in enumerate(outputs):
            low[i] = min(low[i], float(out.min()))
            high[i] = max(high[i], float(out.max()))
    quant = []
    for i in range(9):
        if i % 3 == 0:  # box distribution logits: the range seen, with 0 inside
            lo, hi = min(low[i], 0.0), max(high[i], 0.0)
            scale = max(hi - lo, 1e-6) / 255.0
            zp = int(np.clip(np.round(-128 - lo / scale), -128, 127))
            quant.append((zp, float(scale)))
        else:
            quant.append((-128, 1.0 / 255.0))
    return quant


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def convert(ckpt_path, source, size, out_dir, pictures):
    scale, weights = read_yolov8(ckpt_path)
    if scale != size:
        raise ConversionError("%s is a YOLOv8%s checkpoint, not YOLOv8%s" % (ckpt_path, scale, size))
    name = "yolov8" + size
    producer = "tesmora-get-model"
    export = yg.make_yolov8(name, size, weights, "export", producer)
    head = yg.make_yolov8(name, size, weights, "rknn", producer)
    say("calibrating the INT8 outputs on %d pictures" % len(pictures))
    quant = calibrate(head, pictures)
    os.makedirs(out_dir, exist_ok=True)
    onnx_path = os.path.join(out_dir, name + ".onnx")
    rknn_path = os.path.join(out_dir, name + "_rk3588.rknn")
    yg.write_atomic(onnx_path, export.SerializeToString())
    yg.write_atomic(rknn_path, yg.container(head.SerializeToString(), quant))
    # What the board's model is converted from (docs/board.md).
    yg.write_atomic(os.path.join(out_dir, name + "_head.onnx"), head.SerializeToString())
    info = {"converter": CONVERTER_VERSION, "repository": source[0], "file": source[1],
            "sha256": sha256(ckpt_path), "licence": "AGPL-3.0 (Ultralytics)",
            "calibration": [os.path.basename(p) for p in pictures], "quantisation": quant}
    yg.write_atomic(os.path.join(out_dir, name + ".json"), (json.dumps(info, indent=2) + "\n").encode())
    say("wrote %s and %s" % (onnx_path, rknn_path))


def up_to_date(out_dir, size):
    """What the files of a former run were converted from, when they are there and current."""
    name = "yolov8" + size
    try:
        with open(os.path.join(out_dir, name + ".json")) as f:
            info = json.load(f)
    except (OSError, ValueError):
        return None
    files = [os.path.join(out_dir, name + ext) for ext in (".onnx", "_rk3588.rknn", "_head.onnx")]
    current = info.get("converter") == CONVERTER_VERSION
    return info if current and all(os.path.isfile(p) and os.path.getsize(p) > 0 for p in files) else None


def main():
    parser = argparse.ArgumentParser(description="Fetches and converts pretrained YOLOv8 weights.")
    parser.add_argument("size", nargs="?", default="n", choices=["n", "s", "m"])
    parser.add_argument("--out", required=True, help="the model folder")
    parser.add_argument("--checkpoint", help="convert this checkpoint instead of fetching one")
    parser.add_argument("--calibration", help="a folder of JPEG/PNG pictures for the INT8 calibration "
                                              "(default: real pictures and footage of Debian's opencv-doc)")
    args = parser.parse_args()
    try:
        if not args.checkpoint:
            info = up_to_date(args.out, args.size)
            if info:
                say("%s/yolov8%s.onnx and yolov8%s_rk3588.rknn are there already (from %s %s)"
                    % (args.out, args.size, args.size, info["repository"], info["file"]))
                return 0
            ckpt, source = fetch(args.size)
            if ckpt is None:
                return 1
        else:
            ckpt, source = args.checkpoint, ("local file", os.path.basename(args.checkpoint))
        if args.calibration:
            pictures = sorted(glob.glob(os.path.join(args.calibration, "*.jpg")) +
                              glob.glob(os.path.join(args.calibration, "*.png")))
            if not pictures:
                raise ConversionError("no JPEG or PNG pictures in %s" % args.calibration)
            convert(ckpt, source, args.size, args.out, pictures)
        else:
            with tempfile.TemporaryDirectory() as frames:
                convert(ckpt, source, args.size, args.out, real_pictures(frames))
    except (ConversionError, subprocess.CalledProcessError) as e:
        say("failed: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
