"""An independent reference for the detection engine.

onnxruntime runs a model's standard export ([1, 84, 8400]) on each picture, and this test decodes
that output itself, with the engine's thresholds (a class score above 0.25, per-class NMS above an
IoU of 0.45) and its letterbox geometry. The engine (tools/detect_picture, through the NPU
stand-in) then runs on the same pictures, once per model file given: every reference box of score
0.3 or more must be among its boxes with the same class and an IoU of 0.9 or more. The agreement
of each file is printed; a file passes at --least (a fraction, 1 by default).

    reference_test.py --tool BUILD/tools/detect_picture --export MODEL.onnx \
        [--check FILE[:LEAST] ...] [--pictures synthetic|opencv-doc]

`synthetic`: scenes of strongly coloured rectangles at several sizes, what the demo detector
finds. `opencv-doc`: frames of vtest.avi and the still pictures with people of Debian's
opencv-doc (taken out of its package once), for a model with real weights.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import onnxruntime as ort

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "models"))

SCORE_THRESHOLD = 0.25
NMS_THRESHOLD = 0.45
REFERENCE_SCORE = 0.3
MATCH_IOU = 0.9
INPUT = 640


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y"] + list(args), check=True)


def synthetic_pictures(directory):
    """24 NV12 pictures: 2 to 4 rectangles of strong colours on grey, at four picture sizes."""
    rng = np.random.default_rng(11)
    colours = ["0xE02020", "0x20C040", "0x2040E0", "0xF0C000", "0xC020C0", "0x00B0B0"]
    pictures = []
    for i in range(24):
        width, height = [(1280, 720), (768, 576), (640, 480), (480, 640)][i % 4]
        boxes = []
        for _ in range(int(rng.integers(2, 5))):
            for _attempt in range(50):  # apart from the others: touching objects are one object
                w, h = int(rng.integers(60, width // 3)), int(rng.integers(60, height // 3))
                x, y = int(rng.integers(0, width - w)), int(rng.integers(0, height - h))
                if all(x + w + 20 < bx or bx + bw + 20 < x or y + h + 20 < by or by + bh + 20 < y
                       for bx, by, bw, bh in boxes):
                    boxes.append((x, y, w, h))
                    break
        draw = ",".join("drawbox=x=%d:y=%d:w=%d:h=%d:color=%s:t=fill" % (x, y, w, h, colours[k % len(colours)])
                        for k, (x, y, w, h) in enumerate(boxes))
        path = os.path.join(directory, "scene%02d.nv12" % i)
        ffmpeg("-f", "lavfi", "-i", "color=c=0x606060:size=%dx%d" % (width, height), "-vf", draw,
               "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "nv12", path)
        pictures.append((path, width, height))
    return pictures


def opencv_doc_pictures(directory):
    """A frame of vtest.avi every 4 s (768x576, people walking) and opencv-doc's still pictures,
    as NV12 (even sizes)."""
    import get_model
    pictures = []
    for i, source in enumerate(get_model.real_pictures(directory)):
        probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=width,height", "-of", "csv=p=0", source],
                               capture_output=True, text=True, check=True).stdout.strip().split(",")
        width, height = int(probe[0]) // 2 * 2, int(probe[1]) // 2 * 2
        path = os.path.join(directory, "%02d-%s.nv12" % (i, os.path.basename(source)))
        ffmpeg("-i", source, "-vf", "crop=%d:%d:0:0" % (width, height), "-frames:v", "1", "-f", "rawvideo",
               "-pix_fmt", "nv12", path)
        pictures.append((path, width, height))
    return pictures


def letterbox(width, height):
    """The engine's geometry: scale, pad_x, pad_y, resized width and height."""
    scale = np.float32(min(np.float32(INPUT) / np.float32(width), np.float32(INPUT) / np.float32(height)))
    rw, rh = int(np.float32(width) * scale + np.float32(0.5)), int(np.float32(height) * scale + np.float32(0.5))
    return scale, (INPUT - rw) // 2, (INPUT - rh) // 2, rw, rh


def reference_input(path, width, height):
    scale, pad_x, pad_y, rw, rh = letterbox(width, height)
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "nv12",
                          "-s", "%dx%d" % (width, height), "-i", path, "-vf",
                          "scale=%d:%d:flags=bilinear,pad=%d:%d:%d:%d:color=0x727272" % (rw, rh, INPUT, INPUT, pad_x, pad_y),
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    rgb = np.frombuffer(out, np.uint8).reshape(INPUT, INPUT, 3)
    return rgb.transpose(2, 0, 1)[None].astype(np.float32) / 255.0


def iou(a, b):
    ax, ay, aw, ah = a
    bx, by, bw, bh = b
    w = max(0.0, min(ax + aw, bx + bw) - max(ax, bx))
    h = max(0.0, min(ay + ah, by + bh) - max(ay, by))
    union = aw * ah + bw * bh - w * h
    return 0.0 if union <= 0 else w * h / union


def reference_boxes(session, path, width, height):
    """(class, score, x, y, w, h) in picture pixels, decoded from the [1, 84, 8400] output."""
    out = session.run(None, {session.get_inputs()[0].name: reference_input(path, width, height)})[0][0]
    scores = out[4:]
    classes = scores.argmax(axis=0)
    best = scores.max(axis=0)
    keep = np.nonzero(best > SCORE_THRESHOLD)[0]
    candidates = sorted(((float(best[k]), int(classes[k]), out[0, k] - out[2, k] / 2, out[1, k] - out[3, k] / 2,
                          out[2, k], out[3, k]) for k in keep), key=lambda c: -c[0])
    kept = []
    for c in candidates:
        if all(k[1] != c[1] or iou(k[2:], c[2:]) <= NMS_THRESHOLD for k in kept):
            kept.append(c)
    scale, pad_x, pad_y, _, _ = letterbox(width, height)
    boxes = []
    for score, cls, x, y, w, h in kept:
        u, v = x - pad_x, y - pad_y
        left, top = int(min(max(u, 0), INPUT) / scale), int(min(max(v, 0), INPUT) / scale)
        right, bottom = int(min(max(u + w, 0), INPUT) / scale), int(min(max(v + h, 0), INPUT) / scale)
        if right - left > 1 and bottom - top > 1:
            boxes.append((cls, score, left, top, right - left, bottom - top))
    return boxes


def engine_boxes(tool, model, pictures):
    """The engine's boxes per picture path; the pictures of one size go in one run."""
    found = {}
    for size in sorted({(w, h) for _, w, h in pictures}):
        paths = [p for p, w, h in pictures if (w, h) == size]
        run = subprocess.run([tool, model, str(size[0]), str(size[1])] + paths, capture_output=True, text=True)
        if run.returncode != 0:
            raise SystemExit("reference: %s failed on %s: %s" % (tool, model, run.stderr.strip()))
        for line in run.stdout.splitlines():
            record = json.loads(line)
            found[record["file"]] = [tuple(b) for b in record["boxes"]]
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--export", required=True, help="the standard export the reference runs")
    parser.add_argument("--check", action="append", default=[],
                        help="FILE[:LEAST]: a model file for the engine and the least agreement")
    parser.add_argument("--pictures", default="synthetic", choices=["synthetic", "opencv-doc"])
    args = parser.parse_args()
    checks = [(c.rsplit(":", 1)[0], float(c.rsplit(":", 1)[1])) if ":" in c else (c, 1.0)
              for c in (args.check or [args.export])]
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        pictures = (synthetic_pictures(tmp) if args.pictures == "synthetic"
                    else opencv_doc_pictures(tmp))
        session = ort.InferenceSession(args.export, providers=["CPUExecutionProvider"])
        reference = {p: [b for b in reference_boxes(session, p, w, h) if b[1] >= REFERENCE_SCORE]
                     for p, w, h in pictures}
        total = sum(len(b) for b in reference.values())
        if total == 0:
            raise SystemExit("reference: no box of score %.1f or more on %d pictures: nothing to compare"
                             % (REFERENCE_SCORE, len(pictures)))
        for model, least in checks:
            got = engine_boxes(args.tool, model, pictures)
            matched, ious, misses = 0, [], []
            for path, boxes in reference.items():
                for ref in boxes:
                    best = max((iou(ref[2:], e[2:]) for e in got.get(path, []) if e[0] == ref[0]), default=0.0)
                    if best >= MATCH_IOU:
                        matched += 1
                        ious.append(best)
                    else:
                        misses.append("%s: class %d score %.2f at %s (best IoU %.2f)" %
                                      (os.path.basename(path), ref[0], ref[1], ref[2:], best))
            agreement = matched / total
            print("reference: %s: %d of %d reference boxes (score >= %.1f, %d pictures) found with IoU >= %.1f: "
                  "%.1f %% (mean IoU %.3f)" % (os.path.basename(model), matched, total, REFERENCE_SCORE,
                                               len(pictures), MATCH_IOU, 100 * agreement,
                                               float(np.mean(ious)) if ious else 0.0))
            for miss in misses[:10]:
                print("  missed " + miss)
            if agreement < least:
                print("reference: %s agrees on %.1f %%, below %.1f %%" % (model, 100 * agreement, 100 * least))
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
