"""Outputs collections and BoundSession proxies."""
import numpy as np
import pytest

import dovra

X = np.ones((1, 4), np.float32)


@pytest.fixture(scope="module")
def sess(mm_path):
    return dovra.InferenceSession(str(mm_path))


def test_outputs_access(sess):
    out = sess(X)
    assert isinstance(out, dovra.Outputs) and len(out) == 2
    y, z = out
    assert out.keys() == ["y", "z"] and out.values() == [y, z] and out.items() == [("y", y), ("z", z)]
    assert out[-1] is z and out["y"] is y and out.y is y and "z" in out
    assert repr(out) == "Outputs(y: float32 [1, 2], z: float32 [1, 3])"
    assert callable(out.keys)


@pytest.mark.parametrize(
    "key,exc,text",
    [(2, IndexError, "output index 2 out of range for 2 output(s)"), (-3, IndexError, "output index -3"),
     ("c", KeyError, 'no output named "c"'), (1.5, TypeError, "Outputs indices must be")],
)
def test_outputs_refusals(sess, key, exc, text):
    with pytest.raises(exc) as info:
        sess(X)[key]
    assert text in str(info.value)


def test_bound_session(sess):
    with sess.bind_outputs("z") as proxy:
        v = proxy(X)
        assert isinstance(v, dovra.DovraValue) and v.shape == (1, 3)
    assert proxy.session is sess and proxy.output_names == ["z"]
    assert repr(sess.bind_outputs("z", "y")) == 'BoundSession(outputs=["z", "y"])'
    assert list(sess.bind_outputs("z", "y")(X).keys()) == ["z", "y"]
    assert proxy.run(["y"], {"x": X})[0].shape == (1, 2)
    assert proxy.run(None, {"x": X})[0].shape == (1, 3)


@pytest.mark.parametrize("names,exc", [((), ValueError), (("nope",), ValueError), ((1,), TypeError)])
def test_bind_outputs_refusals(sess, names, exc):
    with pytest.raises(exc):
        sess.bind_outputs(*names)


@pytest.mark.parametrize("cls", ["NodeArg", "Outputs", "BoundSession", "DovraValue", "ModelMetadata"])
def test_classes_are_final_and_runtime_made(cls):
    t = getattr(dovra, cls)
    with pytest.raises(TypeError):
        t()
    with pytest.raises(TypeError):
        type("Sub", (t,), {})


def test_no_instance_dict(sess):
    with pytest.raises(AttributeError):
        sess.get_inputs()[0].extra = 1
