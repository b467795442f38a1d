"""Writes checkpoints in the zip form of `torch.save`, without PyTorch, for the converter's tests:
the pickle names the same globals a real Ultralytics checkpoint names (torch._utils'
_rebuild_tensor_v2 and _rebuild_parameter, torch.HalfStorage, the ultralytics and torch.nn module
classes), tensors live in storages of their own under data/, modules are pickled with their
_parameters, _buffers and _modules.

The globals are stand-in classes and functions registered under those module names in
sys.modules for the time of the pickling only.
"""

import collections
import contextlib
import io
import pickle
import sys
import types
import zipfile

import numpy as np


class _Storage:
    def __init__(self, key, array):
        self.key = key
        self.array = array


class _Tensor:
    def __init__(self, storage, shape, parameter):
        self.storage = storage
        self.shape = shape
        self.parameter = parameter

    def __reduce__(self):
        strides = tuple(int(np.prod(self.shape[i + 1:])) for i in range(len(self.shape)))  # C order
        tensor = (sys.modules["torch._utils"]._rebuild_tensor_v2,
                  (self.storage, 0, self.shape, strides, False, collections.OrderedDict()))
        if not self.parameter:
            return tensor
        return (sys.modules["torch._utils"]._rebuild_parameter, (_Rebuilt(tensor), True, collections.OrderedDict()))


class _Rebuilt:
    """A nested reduce: pickles as the call it holds."""

    def __init__(self, call):
        self.call = call

    def __reduce__(self):
        return self.call


class Module:
    """A torch module as the pickle sees it: class name, parameters, buffers, children, attributes."""

    def __init__(self, cls, parameters=None, buffers=None, **attrs):
        self.cls = cls
        self.parameters = parameters or {}
        self.buffers = buffers or {}
        self.children = collections.OrderedDict()
        self.attrs = attrs


@contextlib.contextmanager
def _fake_globals(class_names):
    """Stand-ins of the globals the pickle names, registered under their module names."""
    assert "torch" not in sys.modules, "written without PyTorch, so that its classes are not at hand"
    added = []

    def module(name):
        parts = name.split(".")
        for depth in range(1, len(parts) + 1):
            part = ".".join(parts[:depth])
            if part not in sys.modules:
                sys.modules[part] = types.ModuleType(part)
                added.append(part)
        return sys.modules[name]

    def never_called(*args):
        raise AssertionError("never called while writing")

    utils = module("torch._utils")
    for name in ("_rebuild_tensor_v2", "_rebuild_parameter"):
        fn = types.FunctionType(never_called.__code__, {}, name)
        fn.__module__, fn.__qualname__ = "torch._utils", name
        setattr(utils, name, fn)
    storages = {}
    for dtype, name in ((np.float16, "HalfStorage"), (np.int64, "LongStorage")):
        storages[np.dtype(dtype)] = type(name, (), {"__module__": "torch"})
        setattr(module("torch"), name, storages[np.dtype(dtype)])
    classes = {}
    for full in class_names:
        mod, name = full.rsplit(".", 1)
        classes[full] = type(name, (), {"__module__": mod})
        setattr(module(mod), name, classes[full])
    try:
        yield classes, storages
    finally:
        for name in added:
            del sys.modules[name]


def write(path, root, extra=None):
    """torch.save({"model": root, **extra}) for a tree of Module."""
    storages = []
    names = set()

    def collect(m):
        names.add(m.cls)
        for child in m.children.values():
            collect(child)

    collect(root)
    with _fake_globals(sorted(names)) as (classes, storage_types):
        def to_object(m):
            obj = classes[m.cls].__new__(classes[m.cls])
            state = {"training": False}
            for group, tensors, parameter in (("_parameters", m.parameters, True), ("_buffers", m.buffers, False)):
                entries = collections.OrderedDict()
                for name, array in tensors.items():
                    storage = _Storage(str(len(storages)), np.array(array, order="C"))
                    storages.append(storage)
                    entries[name] = _Tensor(storage, tuple(array.shape), parameter)
                state[group] = entries
            state["_modules"] = collections.OrderedDict((k, to_object(c)) for k, c in m.children.items())
            state.update(m.attrs)
            obj.__dict__.update(state)
            return obj

        class Pickler(pickle.Pickler):
            def persistent_id(self, obj):
                if isinstance(obj, _Storage):
                    return ("storage", storage_types[obj.array.dtype], obj.key, "cpu", obj.array.size)
                return None

        buffer = io.BytesIO()
        saved = {"epoch": -1, "model": to_object(root), "ema": None, "date": "2027-01-02"}
        saved.update(extra or {})
        Pickler(buffer, protocol=2).dump(saved)
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("archive/data.pkl", buffer.getvalue())
        for storage in storages:
            archive.writestr("archive/data/" + storage.key, storage.array.tobytes())
        archive.writestr("archive/version", "3\n")


# --- An Ultralytics YOLOv8 detection model ---------------------------------------------------

LAYER_CLASSES = {0: "Conv", 1: "Conv", 2: "C2f", 3: "Conv", 4: "C2f", 5: "Conv", 6: "C2f", 7: "Conv",
                 8: "C2f", 9: "SPPF", 10: "Upsample", 11: "Concat", 12: "C2f", 13: "Upsample",
                 14: "Concat", 15: "C2f", 16: "Conv", 17: "Concat", 18: "C2f", 19: "Conv", 20: "Concat",
                 21: "C2f", 22: "Detect"}
ULTRALYTICS = {"Conv": "ultralytics.nn.modules.conv.Conv", "C2f": "ultralytics.nn.modules.block.C2f",
               "C3k2": "ultralytics.nn.modules.block.C3k2", "SPPF": "ultralytics.nn.modules.block.SPPF",
               "Bottleneck": "ultralytics.nn.modules.block.Bottleneck",
               "Detect": "ultralytics.nn.modules.head.Detect", "Concat": "ultralytics.nn.modules.conv.Concat",
               "DFL": "ultralytics.nn.modules.block.DFL"}
TORCH = {"Conv2d": "torch.nn.modules.conv.Conv2d", "BatchNorm2d": "torch.nn.modules.batchnorm.BatchNorm2d",
         "Sequential": "torch.nn.modules.container.Sequential",
         "ModuleList": "torch.nn.modules.container.ModuleList",
         "Upsample": "torch.nn.modules.upsampling.Upsample", "SiLU": "torch.nn.modules.activation.SiLU"}


class RecordingWeights:
    """Random weights, remembered by module path in the checkpoint's own (unfolded) form."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.conv_bn_layers = {}  # path -> conv weight, bn weight, bias, mean, var
        self.conv_layers = {}     # path -> weight, bias

    def conv_bn(self, path, c1, c2, k):
        w = (self.rng.normal(0, 1, (c2, c1, k, k)) / np.sqrt(c1 * k * k)).astype(np.float16)
        gamma = self.rng.uniform(0.5, 1.5, c2).astype(np.float16)
        beta = self.rng.normal(0, 0.1, c2).astype(np.float16)
        mean = self.rng.normal(0, 0.1, c2).astype(np.float16)
        var = self.rng.uniform(0.5, 2.0, c2).astype(np.float16)
        self.conv_bn_layers[path] = (w, gamma, beta, mean, var)
        return np.zeros((c2, c1, k, k), np.float32), np.zeros(c2, np.float32)

    def conv(self, path, c1, c2, k, bias_kind):
        w = (self.rng.normal(0, 1, (c2, c1, k, k)) / np.sqrt(c1 * k * k)).astype(np.float16)
        b = self.rng.normal(0, 1, c2).astype(np.float16)
        self.conv_layers[path] = (w, b)
        return np.zeros((c2, c1, k, k), np.float32), np.zeros(c2, np.float32)


def yolov8_model(weights, nc=80, layer2="C2f"):
    """The module tree of a DetectionModel holding `weights` (a RecordingWeights that built a
    YOLOv8 graph), with `nc` classes and the class `layer2` at layer 2."""
    root = Module("ultralytics.nn.tasks.DetectionModel", stride=None, names={i: str(i) for i in range(nc)})
    seq = Module(TORCH["Sequential"])
    root.children["model"] = seq
    for index, kind in LAYER_CLASSES.items():
        if kind == "C2f":
            kind = layer2 if index == 2 else kind
        attrs = {"nc": nc, "reg_max": 16} if kind == "Detect" else {}
        seq.children[str(index)] = Module(ULTRALYTICS.get(kind) or TORCH[kind], **attrs)

    def node(path):
        parts = path.split(".")
        m = seq.children[parts[1]]
        for depth in range(2, len(parts)):
            part, parent = parts[depth], parts[depth - 1]
            if part not in m.children:
                if part == "m" or (parts[1] == "22" and depth == 2):
                    cls = TORCH["ModuleList"]
                elif parent == "m":
                    cls = ULTRALYTICS["Bottleneck"]
                elif parts[1] == "22" and depth == 3:
                    cls = TORCH["Sequential"]
                else:
                    cls = ULTRALYTICS["Conv"]
                m.children[part] = Module(cls)
            m = m.children[part]
        return m

    for path, (w, gamma, beta, mean, var) in weights.conv_bn_layers.items():
        conv = node(path)
        conv.cls = ULTRALYTICS["Conv"]
        conv.children["conv"] = Module(TORCH["Conv2d"], {"weight": w}, groups=1)
        conv.children["bn"] = Module(TORCH["BatchNorm2d"], {"weight": gamma, "bias": beta},
                                     {"running_mean": mean, "running_var": var,
                                      "num_batches_tracked": np.array(0, np.int64)}, eps=0.001)
        conv.children["act"] = Module(TORCH["SiLU"])
    for path, (w, b) in weights.conv_layers.items():
        node(path).cls = TORCH["Conv2d"]
        node(path).parameters = {"weight": w, "bias": b}
    detect = seq.children["22"]
    detect.children["dfl"] = Module(ULTRALYTICS["DFL"])
    detect.children["dfl"].children["conv"] = Module(
        TORCH["Conv2d"], {"weight": np.arange(16, dtype=np.float16).reshape(1, 16, 1, 1)})
    return root
