"""The converter of scripts/get-model on checkpoints in the form of torch.save that we write
ourselves (torch_checkpoint_writer.py): what it reads, the two files it writes, and what it
refuses. Run by ctest with the tools' Python environment (scripts/python-env)."""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import onnx
import onnxruntime as ort
from onnx import numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tools", "models"))
sys.path.insert(0, HERE)

import checkpoint  # noqa: E402
import torch_checkpoint_writer as writer  # noqa: E402
import yolov8_graph as yg  # noqa: E402

GET_MODEL = os.path.join(TOP, "tools", "models", "get_model.py")


def yolov8n_checkpoint(path, nc=80, layer2="C2f", seed=5):
    """A YOLOv8n checkpoint of random weights (half precision, batch norms not folded, as the
    released ones are); returns the weights by module path."""
    weights = writer.RecordingWeights(seed)
    yg.make_yolov8("yolov8n", "n", weights, "export")  # records every layer's weights
    writer.write(path, writer.yolov8_model(weights, nc=nc, layer2=layer2))
    return weights


def run_get_model(*args):
    return subprocess.run([sys.executable, GET_MODEL] + list(args), capture_output=True, text=True, timeout=600)


def calibration_pictures(directory):
    """Three small pictures of ffmpeg's test sources (the tests do without the opencv-doc ones)."""
    os.makedirs(directory)
    for i, source in enumerate(["testsrc2=size=320x240", "smptebars=size=640x360", "mandelbrot=size=400x400"]):
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", source, "-frames:v", "1",
                        os.path.join(directory, "p%d.png" % i)], check=True)
    return directory


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def softmax_expectation(bins):
    e = np.exp(bins - bins.max(axis=0))
    return (np.arange(bins.shape[0])[:, None] * e).sum(axis=0) / e.sum(axis=0)


class ConverterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.pictures = calibration_pictures(os.path.join(cls.dir, "pictures"))
        cls.ckpt = os.path.join(cls.dir, "yolov8n.pt")
        cls.weights = yolov8n_checkpoint(cls.ckpt)
        cls.out = os.path.join(cls.dir, "model")
        cls.result = run_get_model("n", "--out", cls.out, "--checkpoint", cls.ckpt, "--calibration", cls.pictures)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_reader_gives_back_every_tensor_as_written(self):
        saved = checkpoint.load(self.ckpt)
        tensors = checkpoint.state_dict(saved["model"])
        for path, (w, gamma, beta, mean, var) in self.weights.conv_bn_layers.items():
            np.testing.assert_array_equal(tensors[path + ".conv.weight"], w)
            np.testing.assert_array_equal(tensors[path + ".bn.running_var"], var)
        for path, (w, b) in self.weights.conv_layers.items():
            np.testing.assert_array_equal(tensors[path + ".bias"], b)
        self.assertEqual(tensors["model.22.dfl.conv.weight"].shape, (1, 16, 1, 1))
        self.assertEqual(tensors["model.0.bn.num_batches_tracked"].dtype, np.int64)

    def test_writes_the_standard_export_and_the_int8_head_container(self):
        self.assertEqual(self.result.returncode, 0, self.result.stdout + self.result.stderr)
        export = onnx.load(os.path.join(self.out, "yolov8n.onnx"))
        self.assertEqual([d.dim_value for d in export.graph.input[0].type.tensor_type.shape.dim], [1, 3, 640, 640])
        self.assertEqual([o.name for o in export.graph.output], ["output0"])
        self.assertEqual([d.dim_value for d in export.graph.output[0].type.tensor_type.shape.dim], [1, 84, 8400])
        self.assertLessEqual(export.opset_import[0].version, 13, "OpenCV 4.6 reads opsets up to 13")

        data = read_bytes(os.path.join(self.out, "yolov8n_rk3588.rknn"))
        self.assertEqual(data[:8], b"TSRKNN01")
        header_bytes, version, in_fmt, in_type, out_fmt, out_type, count = struct.unpack_from("<IIBBBBI", data, 8)
        self.assertEqual((version, in_fmt, in_type, out_fmt, out_type, count), (1, 1, 3, 0, 2, 9))
        quant = [struct.unpack_from("<if", data, 24 + 8 * i) for i in range(count)]
        for i, (zp, scale) in enumerate(quant):
            self.assertTrue(-128 <= zp <= 127 and scale > 0, (i, zp, scale))
            if i % 3:
                self.assertEqual((zp, scale), (-128, np.float32(1 / 255)))
        head = onnx.load_from_string(data[header_bytes:])
        self.assertEqual([o.name for o in head.graph.output], yg.head_output_names())
        self.assertEqual(read_bytes(os.path.join(self.out, "yolov8n_head.onnx")), data[header_bytes:],
                         "the board's conversion starts from the same head")

        info = json.loads(read_bytes(os.path.join(self.out, "yolov8n.json")))
        self.assertEqual(info["file"], "yolov8n.pt")
        self.assertEqual(info["licence"], "AGPL-3.0 (Ultralytics)")
        self.assertEqual(len(info["calibration"]), 3)

    def test_batch_norms_are_folded_into_the_convolutions(self):
        export = onnx.load(os.path.join(self.out, "yolov8n.onnx"))
        inits = {i.name: numpy_helper.to_array(i) for i in export.graph.initializer}
        first = next(n for n in export.graph.node if n.op_type == "Conv")
        w, gamma, beta, mean, var = (a.astype(np.float32) for a in self.weights.conv_bn_layers["model.0"])
        factor = gamma / np.sqrt(var + 0.001)
        np.testing.assert_allclose(inits[first.input[1]], w * factor[:, None, None, None], rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(inits[first.input[2]], beta - mean * factor, rtol=1e-5, atol=1e-6)

    def test_the_export_decodes_the_heads_own_tensors(self):
        """Per anchor, the export's box is the distribution's expectation around the cell and its
        class scores are the head's: the two files hold one network."""
        picture = np.random.default_rng(1).uniform(0, 1, (1, 3, 640, 640)).astype(np.float32)
        export = ort.InferenceSession(os.path.join(self.out, "yolov8n.onnx")).run(None, {"images": picture})[0][0]
        data = read_bytes(os.path.join(self.out, "yolov8n_rk3588.rknn"))
        head_bytes = data[struct.unpack_from("<I", data, 8)[0]:]
        head = ort.InferenceSession(head_bytes).run(None, {"images": picture})
        start = 0
        for level, stride in enumerate(yg.STRIDES):
            box, cls = head[3 * level][0], head[3 * level + 1][0]
            g = box.shape[1]
            ys, xs = np.divmod(np.arange(g * g), g)
            d = [softmax_expectation(box[16 * s:16 * (s + 1)].reshape(16, -1)) for s in range(4)]
            x1, y1 = (xs + 0.5 - d[0]) * stride, (ys + 0.5 - d[1]) * stride
            x2, y2 = (xs + 0.5 + d[2]) * stride, (ys + 0.5 + d[3]) * stride
            part = export[:, start:start + g * g]
            np.testing.assert_allclose(part[0], (x1 + x2) / 2, atol=1e-2)
            np.testing.assert_allclose(part[3], y2 - y1, atol=1e-2)
            np.testing.assert_allclose(part[4:], cls.reshape(80, -1), atol=1e-5)
            start += g * g
        self.assertEqual(start, 8400)

    def test_a_second_fetch_finds_the_files_and_downloads_nothing(self):
        self.assertEqual(self.result.returncode, 0)
        again = run_get_model("n", "--out", self.out)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertIn("are there already (from local file yolov8n.pt)", again.stdout)
        self.assertNotIn("asking Hugging Face", again.stdout)


class RefusalTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.pictures = calibration_pictures(os.path.join(self.dir, "pictures"))

    def tearDown(self):
        self.tmp.cleanup()

    def refused(self, ckpt, size="n"):
        out = os.path.join(self.dir, "model")
        r = run_get_model(size, "--out", out, "--checkpoint", ckpt, "--calibration", self.pictures)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertFalse(os.path.exists(os.path.join(out, "yolov8%s.onnx" % size)), "nothing is written")
        self.assertNotIn("Traceback", r.stderr)
        return r.stdout

    def test_checkpoints_that_are_not_a_coco_yolov8_are_refused_with_the_reason(self):
        cases = [
            (dict(nc=20), "detects 20 classes with 16 bins; tesmora decodes the 80 COCO classes"),
            (dict(layer2="C3k2"), "is not a YOLOv8 detection checkpoint (layer 2 is C3k2, layer 22 Detect)"),
        ]
        for kwargs, reason in cases:
            ckpt = os.path.join(self.dir, "other.pt")
            yolov8n_checkpoint(ckpt, **kwargs)
            self.assertIn(reason, self.refused(ckpt), kwargs)
        ckpt = os.path.join(self.dir, "n.pt")
        yolov8n_checkpoint(ckpt)
        self.assertIn("is a YOLOv8n checkpoint, not YOLOv8s", self.refused(ckpt, size="s"))

    def test_files_that_are_not_checkpoints_are_refused(self):
        garbage = os.path.join(self.dir, "garbage.pt")
        with open(garbage, "wb") as f:
            f.write(b"\x00not a zip" * 100)
        self.assertIn("is not a PyTorch checkpoint (zip form)", self.refused(garbage))

    def test_code_named_by_a_checkpoint_is_never_run(self):
        """A pickle that calls os.system when loaded the usual way is read as data."""
        marker = os.path.join(self.dir, "ran")

        class Payload:
            def __reduce__(self):
                return (os.system, ("touch '%s'" % marker,))

        import io
        import pickle
        import zipfile
        buffer = io.BytesIO()
        pickle.dump({"model": Payload()}, buffer, protocol=2)
        evil = os.path.join(self.dir, "evil.pt")
        with zipfile.ZipFile(evil, "w") as archive:
            archive.writestr("archive/data.pkl", buffer.getvalue())
        self.assertIn("holds no detection model", self.refused(evil))
        self.assertFalse(os.path.exists(marker), "the checkpoint's code ran")


if __name__ == "__main__":
    unittest.main()
