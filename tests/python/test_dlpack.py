"""DLPack exchange: zero-copy export of DovraValue and borrowing of inputs."""
import gc

import numpy as np
import pytest

import dovra


@pytest.fixture()
def value(mm_path):
    s = dovra.InferenceSession(str(mm_path))
    x = np.arange(12, dtype=np.float32).reshape(3, 4)
    (v,) = s.run_with_values(["y"], {"x": x})
    return s, v


def test_from_dlpack_shares_memory_and_survives_release(value):
    s, v = value
    a = np.from_dlpack(v)
    b = np.from_dlpack(v)
    assert np.shares_memory(a, b)
    copy = v.numpy()
    np.testing.assert_array_equal(a, copy)
    a[0, 0] = 1234.5  # the export is writable and aliases the value
    assert v.numpy()[0, 0] == 1234.5
    del s, v
    gc.collect()
    assert b[0, 0] == 1234.5 and b.shape == copy.shape


def test_value_attributes(value):
    _, v = value
    assert v.shape == (3, 2) and len(v) == 3 and v.dtype == np.float32
    assert repr(v) == 'DovraValue(name="y", shape=[3, 2], dtype=float32)'
    assert v.__dlpack_device__() == (1, 0)
    assert np.asarray(v, dtype=np.float64).dtype == np.float64
    with pytest.raises(ValueError, match="cannot be satisfied"):
        v.__array__(copy=False)


@pytest.mark.parametrize(
    "kwargs,name",
    [({"max_version": (1, 0)}, "dltensor_versioned"), ({"max_version": (0, 8)}, "dltensor"),
     ({}, "dltensor"), ({"max_version": "junk"}, "dltensor"), ({"copy": False}, "dltensor")],
)
def test_capsule_forms(value, kwargs, name):
    _, v = value
    cap = v.__dlpack__(**kwargs)
    assert f'"{name}"' in repr(cap)


@pytest.mark.parametrize(
    "kwargs,exc,text",
    [({"copy": True}, BufferError, "copy=True"), ({"dl_device": (2, 0)}, BufferError, "device (2, 0) on export; it lives on (1, 0)"),
     ({"dl_device": "cpu"}, TypeError, "dl_device"), ({"copy": 1}, TypeError, "copy")],
)
def test_export_refusals(value, kwargs, exc, text):
    _, v = value
    with pytest.raises(exc) as info:
        v.__dlpack__(**kwargs)
    assert text in str(info.value)


class Producer:
    """Wraps an array; counts deleter calls through the array's own capsule."""

    def __init__(self, array, device=None, legacy_only=False):
        self.array, self.device, self.legacy_only = array, device, legacy_only

    def __dlpack_device__(self):
        return self.device or self.array.__dlpack_device__()

    def __dlpack__(self, **kwargs):
        if self.legacy_only and kwargs:
            raise TypeError("no keywords")
        return self.array.__dlpack__(**kwargs)


def test_contiguous_input_is_borrowed():
    a = np.arange(6, dtype=np.float32)
    assert dovra._dlpack_import_data_ptr(a) == a.ctypes.data
    assert dovra._dlpack_import_data_ptr(Producer(a, legacy_only=True)) == a.ctypes.data


@pytest.mark.parametrize(
    "obj",
    [np.arange(12, dtype=np.float32).reshape(3, 4)[:, ::2], np.asfortranarray(np.ones((2, 3), np.float32)),
     np.zeros((0, 3), np.float32), np.ones(3, np.complex64), [1.0, 2.0], Producer(np.ones(3, np.float32), device=(2, 0))],
    ids=["strided", "fortran", "empty", "complex", "list", "cuda-advertised"],
)
def test_not_importable_falls_back(obj):
    assert dovra._dlpack_import_data_ptr(obj) is None
    assert dovra._dlpack_import_drop_on_thread(obj) is False


def test_read_only_versioned_tensor_is_copied_not_lent():
    a = np.arange(4, dtype=np.float32)
    a.flags.writeable = False
    ptr = dovra._dlpack_import_data_ptr(a)
    assert ptr is not None and ptr != a.ctypes.data


def test_device_mismatch_is_refused():
    with pytest.raises(ValueError, match="advertised device"):
        dovra._dlpack_import_data_ptr(Producer(np.ones(3, np.float32), device=(3, 0)))


def test_malformed_device_answer():
    with pytest.raises(TypeError, match="must return a"):
        dovra._dlpack_import_data_ptr(Producer(np.ones(3, np.float32), device=("cpu", 0)))


def test_drop_on_thread_releases_the_producer():
    import sys

    a = np.arange(5, dtype=np.float32)
    before = sys.getrefcount(a)
    for _ in range(3):
        assert dovra._dlpack_import_drop_on_thread(a) is True
    assert sys.getrefcount(a) == before  # each borrow's deleter ran once


def test_borrowed_input_runs(two_path):
    s = dovra.InferenceSession(str(two_path))
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    b = np.arange(6, dtype=np.float32).reshape(3, 2)
    (v,) = s.run_with_values(None, {"a": Producer(a), "b": b})
    np.testing.assert_allclose(np.from_dlpack(v), a @ b)


class _Version(__import__("ctypes").Structure):
    import ctypes as _c
    _fields_ = [("major", _c.c_uint32), ("minor", _c.c_uint32)]


class _DLTensor(__import__("ctypes").Structure):
    import ctypes as _c
    _fields_ = [("data", _c.c_void_p), ("device_type", _c.c_int32), ("device_id", _c.c_int32),
                ("ndim", _c.c_int32), ("code", _c.c_uint8), ("bits", _c.c_uint8), ("lanes", _c.c_uint16),
                ("shape", _c.POINTER(_c.c_int64)), ("strides", _c.POINTER(_c.c_int64)),
                ("byte_offset", _c.c_uint64)]


class _ManagedVersioned(__import__("ctypes").Structure):
    import ctypes as _c
    _fields_ = [("version", _Version), ("manager_ctx", _c.c_void_p), ("deleter", _c.c_void_p),
                ("flags", _c.c_uint64), ("dl_tensor", _DLTensor)]


class HandMadeProducer:
    """A CPU float32 vector behind a versioned capsule of any version and flags."""

    def __init__(self, major, flags=0):
        import ctypes

        self.array = np.arange(4, dtype=np.float32)
        self.shape = (ctypes.c_int64 * 1)(4)
        self.managed = _ManagedVersioned()
        self.managed.version = _Version(major, 0)
        self.managed.flags = flags
        t = self.managed.dl_tensor
        t.data, t.device_type, t.device_id, t.ndim = self.array.ctypes.data, 1, 0, 1
        t.code, t.bits, t.lanes, t.shape = 2, 32, 1, self.shape  # float, 32 bits

    def __dlpack_device__(self):
        return (1, 0)

    def __dlpack__(self, **kwargs):
        import ctypes

        new = ctypes.pythonapi.PyCapsule_New
        new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        return new(ctypes.addressof(self.managed), b"dltensor_versioned", None)


@pytest.mark.parametrize(
    "major,flags,borrowed",
    [(1, 0, True), (2, 0, None), (0, 0, None), (1, 1, False)],
    ids=["1.0", "newer-major", "older-major", "read-only"],
)
def test_versioned_capsule_version_and_read_only_flag(major, flags, borrowed):
    p = HandMadeProducer(major, flags)
    ptr = dovra._dlpack_import_data_ptr(p)
    if borrowed is None:
        assert ptr is None  # another major version is not read at all
    elif borrowed:
        assert ptr == p.array.ctypes.data
    else:
        assert ptr is not None and ptr != p.array.ctypes.data  # read-only memory is copied, never lent
