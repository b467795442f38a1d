"""Reads the weights of a PyTorch checkpoint (`torch.save`'s zip form) without PyTorch.

A checkpoint is a zip archive: `<name>/data.pkl`, a pickle of the saved objects in which every
tensor refers to a storage, and `<name>/data/<key>`, the raw bytes of each storage. Unpickling a
checkpoint the usual way runs whatever code the pickle names, so a downloaded file could run
anything. Here the unpickler builds only data: tensors become numpy arrays, OrderedDicts and the
basic types are themselves, and every other class the pickle names becomes an inert record of
its arguments and state (`Record`), whose code is never imported or run.
"""

import codecs
import collections
import pickle
import zipfile

import numpy as np

# Storage classes of torch.save and the element types they hold.
STORAGE_DTYPES = {
    "HalfStorage": np.float16, "FloatStorage": np.float32, "DoubleStorage": np.float64,
    "BFloat16Storage": None,  # no numpy type; refused when read
    "LongStorage": np.int64, "IntStorage": np.int32, "ShortStorage": np.int16,
    "CharStorage": np.int8, "ByteStorage": np.uint8, "BoolStorage": np.bool_,
}


class CheckpointError(Exception):
    pass


class Record:
    """An object of a class the checkpoint names, kept as data: `cls` is "module.name", `args`
    what it was built from, `state` what was set on it (for a torch module, a dict with
    "_parameters", "_buffers", "_modules" and its plain attributes)."""

    cls = "?"
    args = ()
    kwargs = {}
    state = {}  # replaced, never changed, by __setstate__

    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs
        self.state = {}

    def __setstate__(self, state):
        self.state = state

    def __repr__(self):
        return "<%s>" % self.cls


def _record_class(module, name):
    return type(name, (Record,), {"cls": "%s.%s" % (module, name)})


class _StorageType:
    def __init__(self, name):
        self.name = name


def _rebuild_tensor(storage, offset, size, stride, *unused):
    data, dtype = storage
    itemsize = np.dtype(dtype).itemsize
    size, stride = tuple(size), tuple(stride)
    if 0 in size:
        return np.zeros(size, dtype)
    last = offset + sum((n - 1) * st for n, st in zip(size, stride))
    if offset < 0 or min(stride, default=0) < 0 or (last + 1) * itemsize > data.nbytes:
        raise CheckpointError("a tensor reaches beyond its storage")
    return np.ndarray(size, dtype=dtype, buffer=data, offset=offset * itemsize,
                      strides=tuple(st * itemsize for st in stride)).copy()


def _rebuild_parameter(data, *unused):
    return data


class _Unpickler(pickle.Unpickler):
    def __init__(self, file, archive, prefix):
        super().__init__(file)
        self.archive = archive
        self.prefix = prefix
        self.records = {}

    def find_class(self, module, name):
        if (module, name) == ("collections", "OrderedDict"):
            return collections.OrderedDict
        if module == "torch._utils" and name == "_rebuild_tensor_v2":
            return _rebuild_tensor
        if module == "torch._utils" and name in ("_rebuild_parameter", "_rebuild_parameter_with_state"):
            return _rebuild_parameter
        if module == "torch" and name in STORAGE_DTYPES:
            return _StorageType(name)
        if (module, name) == ("_codecs", "encode"):  # how protocol 2 writes bytes
            return lambda text, encoding="latin1": codecs.encode(text, "latin1")
        if (module, name) in (("builtins", "set"), ("builtins", "frozenset"), ("builtins", "slice")):
            return {"set": set, "frozenset": frozenset, "slice": slice}[name]
        key = (module, name)
        if key not in self.records:
            self.records[key] = _record_class(module, name)
        return self.records[key]

    def persistent_load(self, pid):
        if not isinstance(pid, tuple) or len(pid) < 5 or pid[0] != "storage":
            raise CheckpointError("unknown persistent reference in the checkpoint")
        storage_type, key = pid[1], str(pid[2])
        if isinstance(storage_type, _StorageType):
            dtype = STORAGE_DTYPES[storage_type.name]
        else:  # newer form: an untyped storage, the dtype given by the tensor's metadata
            dtype = np.uint8
        if dtype is None:
            raise CheckpointError("bfloat16 weights are not supported")
        try:
            data = self.archive.read("%s/data/%s" % (self.prefix, key))
        except KeyError:
            raise CheckpointError("the checkpoint lacks storage %s" % key) from None
        return np.frombuffer(data, dtype=np.uint8), dtype


def load(path):
    """The checkpoint's saved object, as data. CheckpointError when it is not one."""
    try:
        archive = zipfile.ZipFile(path)
    except (zipfile.BadZipFile, OSError) as e:
        raise CheckpointError("%s is not a PyTorch checkpoint (zip form): %s" % (path, e)) from None
    with archive:
        pickles = [n for n in archive.namelist() if n.endswith("/data.pkl")]
        if len(pickles) != 1:
            raise CheckpointError("%s holds no single data.pkl" % path)
        prefix = pickles[0][: -len("/data.pkl")]
        with archive.open(pickles[0]) as f:
            try:
                return _Unpickler(f, archive, prefix).load()
            except CheckpointError:
                raise
            except Exception as e:  # a malformed pickle
                raise CheckpointError("cannot read %s: %s" % (path, e)) from None


def module_tree(module, prefix=""):
    """(path, module) for a torch module record and everything below it, depth first."""
    yield prefix, module
    modules = (module.state.get("_modules") or {}) if isinstance(module, Record) else {}
    for name, child in modules.items():
        if isinstance(child, Record):
            yield from module_tree(child, "%s.%s" % (prefix, name) if prefix else name)


def state_dict(module):
    """The parameters and buffers below a torch module record, by their dotted names."""
    tensors = {}
    for path, m in module_tree(module):
        for group in ("_parameters", "_buffers"):
            for name, value in (m.state.get(group) or {}).items():
                if isinstance(value, np.ndarray):
                    tensors["%s.%s" % (path, name) if path else name] = value
    return tensors
