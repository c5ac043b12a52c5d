"""Model files that state huge sizes or depths in a few bytes.

Encoded by hand (protobuf wire format) so that a 100,000-deep function chain
takes a fraction of a second to write. `python3 hostile_models.py DIR` writes
each one to DIR as a fuzzing seed.
"""
import struct
import sys
from pathlib import Path

FLOAT, INT64 = 1, 7


def _varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _key(field, wire):
    return _varint(field << 3 | wire)


def _int(field, n):
    return _key(field, 0) + _varint(n & 0xFFFFFFFFFFFFFFFF)


def _bytes(field, data):
    if isinstance(data, str):
        data = data.encode()
    return _key(field, 2) + _varint(len(data)) + data


def _opset(domain, version):
    return _bytes(1, domain) + _int(2, version)


def _node(op_type, inputs, outputs, domain=""):
    body = b"".join(_bytes(1, i) for i in inputs) + b"".join(_bytes(2, o) for o in outputs)
    return body + _bytes(4, op_type) + (_bytes(7, domain) if domain else b"")


def _value_info(name, elem_type, dims=None):
    tensor = _int(1, elem_type)
    if dims is not None:
        tensor += _bytes(2, b"".join(_bytes(1, _int(1, d)) for d in dims))
    return _bytes(1, name) + _bytes(2, _bytes(1, tensor))


def _model(graph, opsets, functions=()):
    out = _int(1, 8) + b"".join(_bytes(8, o) for o in opsets) + _bytes(7, graph)
    return out + b"".join(_bytes(25, f) for f in functions)


def sparse_initializer(elements=1 << 40):
    """y = Identity(w), w a float sparse initializer of `elements` elements, one of them set."""
    values = _int(1, 1) + _int(2, FLOAT) + _bytes(8, "w") + _bytes(9, struct.pack("<f", 1.0))
    indices = _int(1, 1) + _int(2, INT64) + _bytes(9, struct.pack("<q", 0))
    sparse = _bytes(1, values) + _bytes(2, indices) + _int(3, elements)
    graph = (_bytes(1, _node("Identity", ["w"], ["y"])) + _bytes(2, "g") + _bytes(15, sparse)
             + _bytes(12, _value_info("y", FLOAT, [elements])))
    return _model(graph, [_opset("", 17)])


def function_chain(depth=100_000):
    """y = f{depth-1}(x), where f{i} calls f{i-1} and f0 is Relu; x is float [2]."""
    imports = _bytes(9, _opset("", 17)) + _bytes(9, _opset("l", 1))
    functions = []
    for i in range(depth):
        call = _node("Relu", ["x"], ["y"]) if i == 0 else _node(f"f{i - 1}", ["x"], ["y"], "l")
        functions.append(_bytes(1, f"f{i}") + _bytes(4, "x") + _bytes(5, "y") + _bytes(7, call)
                         + imports + _bytes(10, "l"))
    graph = (_bytes(1, _node(f"f{depth - 1}", ["x"], ["y"], "l")) + _bytes(2, "g")
             + _bytes(11, _value_info("x", FLOAT, [2])) + _bytes(12, _value_info("y", FLOAT, [2])))
    return _model(graph, [_opset("", 17), _opset("l", 1)], functions)


SEEDS = {"sparse_initializer_2p40.onnx": sparse_initializer, "function_chain_100000.onnx": function_chain}

if __name__ == "__main__":
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, build in SEEDS.items():
        (out / name).write_bytes(build())
