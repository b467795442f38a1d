"""Zones, lines and event pictures on real footage, held against an independent real detector.

vtest.avi (Debian's opencv-doc: 768x576, 10 fps, 80 s of people walking across a campus) is
analysed at 5 pictures a second by DETR (detr_reference.py, real COCO weights from the hub).
Those detections are played through tesmora's detection side (tools/replay_detections: its
tracker, zone counter, events file and event pictures, with the --zone and --line settings a
user would give) and, independently, counted here from the same detections by a tracker of this
file's own (boxes joined picture to picture by their overlap, no filter). Then:

- the line across the walkers' path: tesmora's "in" and "out" totals against the count made
  here, and against the crossings seen by looking at the frames (WALKERS below), one by one;
  every crossing is a "cross" event in the events file, and the totals are those events;
- the zone on the road: the number of people tesmora has in it, picture by picture, against the
  number of DETR's people whose feet are inside;
- the event pictures: each one written is a 768x576 JPEG of the analysed picture of its track's
  moment (the box's pixels alike), with the red outline on the track's box, where DETR saw the
  object;
- the broker (a real mosquitto): a subscriber that comes after the run gets the line's totals
  and the zone's count retained, and a person's picture, one of those written;
- memory: the footage played again and again until more than 1000 pictures were taken with
  --snapshot-keep 1000, against the same with --snapshot-keep 10: the process grows by the
  pictures kept, and no more.

    zone_footage_test.py --tool BUILD/tools/replay_detections [--detections FILE]

--detections keeps DETR's boxes in FILE (read again when it exists), to look at them or to run
the rest again without the detector.
"""

import argparse
import glob
import json
import os
import pwd
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

WIDTH, HEIGHT, FPS = 768, 576, 10
EVERY = 2  # analysed pictures: every second one, 5 a second
THRESHOLD = 0.7  # DETR's usual confidence for a shown box
LINE = ((150, 140), (150, 330))  # across the path on the left, top to bottom: "in" is rightwards
ROAD = ((450, 210), (690, 105), (768, 100), (768, 290), (690, 200), (560, 255))
# Counted by looking at the frames, every fourth one around LINE: the frame where a person's feet
# crossed it, and the way, "in" from left to right. Three of them turned back on the path (290,
# 634, 650) and one walked up from the grass (742); two came close to the line and turned (near
# 318 and 688) without crossing it.
WALKERS = [(192, "out"), (214, "out"), (268, "out"), (290, "in"), (546, "out"), (614, "out"),
           (634, "in"), (650, "in"), (720, "out"), (742, "in")]
# A picture's box against the analysed picture it was cut from: JPEG's loss leaves 24 to 36 dB;
# the same box a second later, where a walker has moved on, is 5 to 20.
MOMENT_DB = 22


def video():
    path = subprocess.run([os.path.join(TOP, "scripts", "opencv-doc-files"), "vtest.avi"],
                          check=True, capture_output=True, text=True).stdout.strip()
    return path


def pictures(path, pix_fmt):
    """The analysed pictures, as raw bytes of `pix_fmt`."""
    size = WIDTH * HEIGHT * 3 if pix_fmt == "rgb24" else WIDTH * HEIGHT * 3 // 2
    proc = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-vf",
                             "select=not(mod(n\\,%d))" % EVERY, "-vsync", "0", "-f", "rawvideo",
                             "-pix_fmt", pix_fmt, "-"], stdout=subprocess.PIPE)
    while True:
        data = proc.stdout.read(size)
        if len(data) < size:
            break
        yield data
    if proc.wait() != 0:
        raise RuntimeError("ffmpeg could not decode %s" % path)


def nms(boxes, overlap=0.45):
    """Per label, best score first, a box that overlaps a kept one more than `overlap` is
    dropped: DETR has no such step and may give one person twice in a crowd, where the engine's
    decoding keeps one (the same threshold)."""
    kept = []
    for b in sorted(boxes, key=lambda b: -b[1]):
        if all(k[0] != b[0] or iou(k[2:], b[2:]) <= overlap for k in kept):
            kept.append(b)
    return kept


def detect(path):
    """DETR's boxes of score THRESHOLD or more, per analysed frame, after `nms`: {frame:
    [(label, score, x1, y1, x2, y2)]}."""
    from detr_reference import DetrReference

    model = DetrReference(HEIGHT, WIDTH)
    found = {}
    for i, rgb in enumerate(pictures(path, "rgb24")):
        picture = np.frombuffer(rgb, np.uint8).reshape(HEIGHT, WIDTH, 3)
        found[i * EVERY] = nms(model.detect(picture, THRESHOLD))
    return found


def write_detections(found, path, loops=1):
    frames = sorted(found)
    span = frames[-1] + EVERY
    with open(path, "w") as f:
        for loop in range(loops):
            for frame in frames:
                boxes = ["%s,%.4f,%.1f,%.1f,%.1f,%.1f" % b for b in found[frame]]
                f.write("\t".join([str(loop * span + frame)] + boxes) + "\n")


def replay(tool, detections, video_path, options, loops=1):
    """Runs the replay with the footage's NV12 pictures on its input (`loops` times); its JSON
    lines."""
    with tempfile.TemporaryFile() as errors:
        proc = subprocess.Popen([tool, detections, str(FPS), "--source", "localvideo",
                                 "--localvideo", video_path, "--camera-width", str(WIDTH),
                                 "--camera-height", str(HEIGHT)] + options,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors)

        def feed():
            try:
                for _ in range(loops):
                    for nv12 in pictures(video_path, "nv12"):
                        proc.stdin.write(nv12)
            except BrokenPipeError:
                pass  # it ended early: its status says why
            finally:
                try:
                    proc.stdin.close()
                except BrokenPipeError:
                    pass

        feeder = threading.Thread(target=feed)
        feeder.start()
        stdout = proc.stdout.read()
        feeder.join()
        if proc.wait() != 0:
            errors.seek(0)
            raise AssertionError("replay_detections failed: " + errors.read().decode(errors="replace"))
    return [json.loads(line) for line in stdout.decode().splitlines() if line.startswith("{")]


# ---- The count made here, from the same detections ------------------------------------------

def iou(a, b):
    w = min(a[2], b[2]) - max(a[0], b[0])
    h = min(a[3], b[3]) - max(a[1], b[1])
    if w <= 0 or h <= 0:
        return 0.0
    inter = w * h
    return inter / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter)


def reference_tracks(found, label="person", least_iou=0.3, gone_after=5):
    """Boxes of `label` joined picture to picture, best overlap first, to the box a track had
    when last seen; a track unseen for `gone_after` pictures ends. [[(frame, box)]]."""
    live, ended = [], []
    for frame in sorted(found):
        boxes = [b[2:] for b in found[frame] if b[0] == label]
        pairs = sorted(((iou(t[-1][1], b), ti, bi) for ti, t in enumerate(live)
                        for bi, b in enumerate(boxes)), reverse=True)
        used_t, used_b = set(), set()
        for overlap, ti, bi in pairs:
            if overlap < least_iou:
                break
            if ti in used_t or bi in used_b:
                continue
            used_t.add(ti)
            used_b.add(bi)
            live[ti].append((frame, boxes[bi]))
        for bi, b in enumerate(boxes):
            if bi not in used_b:
                live.append([(frame, b)])
        still = []
        for t in live:
            (ended if frame - t[-1][0] >= gone_after * EVERY else still).append(t)
        live = still
    return ended + live


def feet(box):
    return ((box[0] + box[2]) / 2.0, box[3])


def side(point, line=LINE, margin=4.0):
    (ax, ay), (bx, by) = line
    length = ((bx - ax) ** 2 + (by - ay) ** 2) ** 0.5
    # Positive to the left of a walker going from the line's first point to its second, as the
    # picture shows it (its y grows downwards).
    d = ((by - ay) * (point[0] - ax) - (bx - ax) * (point[1] - ay)) / length
    return 0 if abs(d) <= margin else (1 if d > 0 else -1)


def meets(p, q, line=LINE):
    def orient(a, b, c):
        return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
    a, b = line
    return (orient(a, b, p) * orient(a, b, q) <= 0) and (orient(p, q, a) * orient(p, q, b) <= 0)


def reference_crossings(tracks, hold=2):
    """Each track's moves from one side of LINE to the other across the segment, the new side
    held for `hold` pictures: (frame, "in" | "out")."""
    crossings = []
    for track in tracks:
        settled, last_point, pending = 0, None, []
        for frame, box in track:
            p = feet(box)
            s = side(p)
            if s == 0:
                continue
            if settled == 0:
                settled, last_point = s, p
                continue
            if s == settled:
                last_point, pending = p, []
                continue
            pending.append((frame, p))
            if len(pending) >= hold:
                if meets(last_point, pending[0][1]):
                    crossings.append((pending[0][0], "in" if s > 0 else "out"))
                settled, last_point, pending = s, p, []
    return sorted(crossings)


def inside(point, polygon=ROAD):
    x, y = point
    result = False
    for i in range(len(polygon)):
        (x1, y1), (x2, y2) = polygon[i], polygon[(i + 1) % len(polygon)]
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            result = not result
    return result


def match_crossings(counted, truth, within=FPS):
    """Pairs each crossing of `truth` with one of `counted` the same way within `within` frames;
    (those of truth left, those of counted left)."""
    left = list(counted)
    missed = []
    for frame, way in truth:
        near = [c for c in left if c[1] == way and abs(c[0] - frame) <= within]
        if near:
            left.remove(min(near, key=lambda c: abs(c[0] - frame)))
        else:
            missed.append((frame, way))
    return missed, left


def occupancy(found, frame, label="person"):
    return sum(1 for b in found[frame] if b[0] == label and inside(feet(b[2:])))


def same_kind(a, b):
    """DETR calls the same van a car in one picture and a truck in the next."""
    vehicles = {"car", "truck", "bus"}
    return a == b or (a in vehicles and b in vehicles)


def decode_jpeg(path):
    proc = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=codec_name,width,height", "-of", "json", path],
                          capture_output=True, text=True, check=True)
    stream = json.loads(proc.stdout)["streams"][0]
    rgb = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    return stream, np.frombuffer(rgb, np.uint8).reshape(stream["height"], stream["width"], 3)


def psnr_inside(picture, original, box, band=4):
    """How alike two pictures are (dB) inside the box, `band` pixels in from its outline: where
    the object is, when they are pictures of the same moment."""
    x1, y1, x2, y2 = [int(v) for v in box]
    inner = (slice(y1 + band, max(y1 + band + 1, y2 - band)),
             slice(x1 + band, max(x1 + band + 1, x2 - band)))
    error = ((picture[inner].astype(np.float64) - original[inner].astype(np.float64)) ** 2).mean()
    return 10 * np.log10(255.0 ** 2 / max(error, 1e-9))


def outline_red(picture, box):
    """The share of the box's outline (one pixel inside its edges) that is red."""
    x1, y1, x2, y2 = [int(v) for v in box]
    x2, y2 = min(x2, WIDTH) - 1, min(y2, HEIGHT) - 1
    ring = np.concatenate([picture[y1, x1:x2], picture[y2, x1:x2], picture[y1:y2, x1],
                           picture[y1:y2, x2]]).astype(int)
    return float(((ring[:, 0] > 150) & (ring[:, 1] < 110) & (ring[:, 2] < 110)).mean())


def free_port():
    """A TCP port free a moment ago, below the range the kernel takes outgoing connections'
    local ports from, so that no client of a test running beside takes it first."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        lowest_ephemeral = int(f.read().split()[0])
    rng = random.SystemRandom()
    for _ in range(200):
        port = rng.randrange(10000, max(10001, lowest_ephemeral))
        with socket.socket() as probe:
            try:
                probe.bind(("", port))
                return port
            except OSError:
                pass
    raise RuntimeError("no free port")


class Broker:
    """A real mosquitto on a free loopback port, with a configuration of its own."""

    def __init__(self, work):
        self.port = free_port()
        config = os.path.join(work, "mosquitto.conf")
        with open(config, "w") as f:
            # Started by root it would become the "mosquitto" user, who cannot read `work`.
            f.write("listener %d 127.0.0.1\nuser %s\npersistence false\nallow_anonymous true\n"
                    % (self.port, pwd.getpwuid(os.geteuid()).pw_name))
        program = "/usr/sbin/mosquitto" if os.access("/usr/sbin/mosquitto", os.X_OK) else "mosquitto"
        self.process = subprocess.Popen([program, "-c", config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        for _ in range(100):
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            time.sleep(0.1)
        raise RuntimeError("mosquitto did not start")

    def retained(self):
        """{topic: payload bytes} of every retained message, as a subscriber that comes late
        gets them."""
        out = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-t", "#",
                              "--retained-only", "-W", "3", "-F", "%t %x"],
                             capture_output=True, text=True).stdout
        messages = {}
        for line in out.splitlines():
            topic, _, payload = line.rpartition(" ")  # a label's count topic may hold a blank
            messages[topic] = bytes.fromhex(payload)
        return messages

    def stop(self):
        self.process.terminate()
        self.process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--detections", help="DETR's boxes: read from this file when it exists, "
                        "else found and written to it")
    args = parser.parse_args()
    path = video()
    failures = []

    def check(ok, text):
        print(("ok   " if ok else "FAIL ") + text)
        if not ok:
            failures.append(text)

    if args.detections and os.path.exists(args.detections):
        with open(args.detections) as f:
            found = {int(k): [tuple(b) for b in v] for k, v in json.load(f).items()}
    else:
        found = detect(path)
        if args.detections:
            with open(args.detections, "w") as f:
                json.dump(found, f)
    print("DETR: %d pictures, %d people" % (len(found), sum(
        1 for boxes in found.values() for b in boxes if b[0] == "person")))

    work = tempfile.mkdtemp(prefix="zone_footage.")
    detections = os.path.join(work, "detections.tsv")
    write_detections(found, detections)
    events_file = os.path.join(work, "events.jsonl")
    snapshots = os.path.join(work, "snapshots")
    os.mkdir(snapshots)
    zone = "road=" + ";".join("%d,%d" % p for p in ROAD)
    line = "path=" + ";".join("%d,%d" % p for p in LINE)
    broker = Broker(work)
    try:
        results = replay(args.tool, detections, path,
                         ["--zone", zone, "--line", line, "--events-file", events_file,
                          "--snapshot-dir", snapshots, "--snapshot-keep", "1000", "--mqtt-url",
                          "mqtt://127.0.0.1:%d" % broker.port])
        retained = broker.retained()
    finally:
        broker.stop()
    counts = [r["counts"] for r in results if "frame" in r]
    check(len(counts) == len(found), "every analysed picture was played (%d of %d)"
          % (len(counts), len(found)))

    # The line.
    t0 = next(r["time_of_frame_0"] for r in results if "time_of_frame_0" in r)
    reference = reference_crossings(reference_tracks(found))
    totals = counts[-1]["lines"].get("path", {}).get("person", {"in": 0, "out": 0})
    ours_in, ours_out = totals["in"], totals["out"]
    ref_in = sum(1 for _, d in reference if d == "in")
    ref_out = len(reference) - ref_in
    with open(events_file) as f:
        events = [json.loads(l) for l in f]
    crossings = [(int(round((e["frame_time"] - t0) * FPS)), e["direction"]) for e in events
                 if e["type"] == "cross" and e["line"] == "path"]
    check(sorted(d for _, d in crossings) == ["in"] * ours_in + ["out"] * ours_out,
          "the totals are the cross events of the file")
    eye_in = sum(1 for _, d in WALKERS if d == "in")
    eye_out = len(WALKERS) - eye_in
    print("line 'path': tesmora in %d out %d; from DETR's boxes here in %d out %d; by eye in %d "
          "out %d" % (ours_in, ours_out, ref_in, ref_out, eye_in, eye_out))
    for name, counted in (("tesmora", crossings), ("the count here", reference)):
        missed, extra = match_crossings(counted, WALKERS)
        print("  %s: %s; missed %s, extra %s" % (name, counted, missed, extra))
        if name == "tesmora":
            check(len(missed) + len(extra) <= 1, "tesmora's crossings are those seen by eye, each "
                  "within 1 s and the same way, but at most one (missed %s, extra %s)"
                  % (missed, extra))
    for name, ours, ref in (("in", ours_in, ref_in), ("out", ours_out, ref_out)):
        check(abs(ours - ref) <= 1, "'%s' %d against %d counted here from the same boxes "
              "(within 1)" % (name, ours, ref))

    # What a subscriber that comes after the run gets from the broker.
    topic_in, topic_out = "tesmora/camera/path/person/in", "tesmora/camera/path/person/out"
    check(retained.get(topic_in) == str(ours_in).encode() and
          retained.get(topic_out) == str(ours_out).encode(),
          "the broker keeps the line's totals for a late subscriber (%s %s, %s %s)"
          % (topic_in, retained.get(topic_in), topic_out, retained.get(topic_out)))
    check(retained.get("tesmora/camera/road/person") == b"0",
          "the zone's count is retained, 0 once the run ended (%s)"
          % retained.get("tesmora/camera/road/person"))

    # The zone.
    ours_zone = np.array([c["zones"].get("road", {}).get("person", 0) for c in counts])
    ref_zone = np.array([occupancy(found, f) for f in sorted(found)])
    error = np.abs(ours_zone - ref_zone)
    print("zone 'road': people in it per picture, tesmora mean %.2f, DETR mean %.2f, mean "
          "absolute error %.2f, equal in %.0f %% of the pictures, at most %d apart"
          % (ours_zone.mean(), ref_zone.mean(), error.mean(), 100.0 * (error == 0).mean(),
             error.max()))
    per = 10 * FPS // EVERY  # pictures in 10 s
    print("  per 10 s, tesmora / DETR: " + ", ".join(
        "%.1f/%.1f" % (ours_zone[i:i + per].mean(), ref_zone[i:i + per].mean())
        for i in range(0, len(ours_zone), per)))
    check(ref_zone.max() >= 2 and ours_zone.max() >= 2, "people were on the road")
    check(error.mean() <= 0.35, "the zone follows DETR's people (mean error %.2f)" % error.mean())
    check(all(e["zones"] == ["road"] or e["zones"] == [] for e in events if e["type"] != "cross"
              and e["type"] != "input"), "events name the zone they are in")

    # The event pictures.
    # A picture is taken at the track's "new" and again at an "update" that raised its best
    # score (the file rounds the scores, so which update is not told here). It must be the
    # analysed picture of one of those moments (the footage's own pixels, but for the outline)
    # with the red outline on the track's box of that moment, where DETR saw the object.
    files = sorted(glob.glob(os.path.join(snapshots, "*.jpg")))
    moments = {}
    for e in events:
        if e["type"] in ("new", "update") and e.get("has_snapshot"):
            e["frame"] = int(round((e["frame_time"] - t0) * FPS))
            moments.setdefault(e["id"], []).append(e)
    check(len(files) == len({e["id"] for e in events if e["type"] == "new"}),
          "one picture per confirmed track (%d)" % len(files))
    wanted = {e["frame"] + d for track in moments.values() for e in track for d in (0, 10)}
    originals = {}
    for i, rgb in enumerate(pictures(path, "rgb24")):
        if i * EVERY in wanted:
            originals[i * EVERY] = np.frombuffer(rgb, np.uint8).reshape(HEIGHT, WIDTH, 3)
    shown, worst, right, later = 0, [], [], []
    for name in files:
        stream, rgb = decode_jpeg(name)
        track = moments.get(int(os.path.basename(name)[:-4]), [])
        if stream["codec_name"] != "mjpeg" or (stream["width"], stream["height"]) != (WIDTH, HEIGHT) \
                or not track:
            check(False, "%s is a %s of %dx%d of a known track" % (name, stream["codec_name"],
                                                                  stream["width"], stream["height"]))
            continue
        alike = sorted((psnr_inside(rgb, originals[e["frame"]], e["box"]), i)
                       for i, e in enumerate(track))
        quality, best = alike[-1][0], track[alike[-1][1]]
        right.append(quality)
        if best["frame"] + 10 in originals:
            later.append(psnr_inside(rgb, originals[best["frame"] + 10], best["box"]))
        red = outline_red(rgb, best["box"])
        detected = any(same_kind(b[0], best["label"]) and iou(b[2:], best["box"]) >= 0.5
                       for b in found[best["frame"]])
        if quality >= MOMENT_DB and red >= 0.75 and detected:
            shown += 1
        else:
            worst.append((os.path.basename(name), best["frame"], round(quality, 1), round(red, 2),
                          detected))
    print("  the box's pixels of each picture against its moment: %.1f dB at least (median "
          "%.1f); against the picture 1 s later: median %.1f dB" % (min(right), np.median(right),
                                                                 np.median(later)))
    newest = retained.get("tesmora/camera/person/snapshot", b"")
    check(any(open(name, "rb").read() == newest for name in files),
          "the broker keeps a person's picture, one of those written (%d bytes)" % len(newest))
    check(shown >= 0.95 * len(files), "%d of %d pictures are their moment's picture with the red "
          "outline on a box where DETR saw the object (not: %s)" % (shown, len(files), worst[:5]))

    # Memory with the most pictures kept: the footage played until more than 1000 tracks had
    # theirs taken (each play gives new tracks), once keeping 1000 and once 10.
    loops = 1000 // len(files) + 2
    write_detections(found, detections, loops)
    runs = {}
    for keep in (1000, 10):
        events_file = os.path.join(work, "events_%d.jsonl" % keep)
        results = replay(args.tool, detections, path, ["--events-file", events_file,
                                                        "--snapshot-keep", str(keep)], loops)
        with open(events_file) as f:
            tracks = sum(1 for l in f if '"type":"new"' in l)
        runs[keep] = (results[-1], tracks)
        os.remove(events_file)
    (big, tracks), (small, _) = runs[1000], runs[10]
    grown_mib = (big["peak_rss_kib"] - small["peak_rss_kib"]) / 1024.0
    kept_mib = big["snapshot_bytes"] / 1048576.0
    print("memory: %d tracks in %d pictures; keeping 1000: %d pictures, %.1f MiB of JPEG, peak "
          "resident %.1f MiB; keeping 10: peak %.1f MiB; grown by %.1f MiB"
          % (tracks, big["pictures"], big["snapshots"], kept_mib, big["peak_rss_kib"] / 1024.0,
             small["peak_rss_kib"] / 1024.0, grown_mib))
    check(tracks > 1000 and big["snapshots"] == 1000 and small["snapshots"] == 10,
          "1000 and 10 pictures kept of %d tracks" % tracks)
    check(grown_mib <= 1.25 * kept_mib + 8, "the process grew by the pictures kept "
          "(%.1f MiB for %.1f MiB of pictures)" % (grown_mib, kept_mib))

    if failures:
        print("%d failed; the run's files are in %s" % (len(failures), work))
        return 1
    shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
