#!/usr/bin/env python3
"""Whole models through dovra's InferenceSession against onnxruntime's at the
same thread counts; prints the time ratio (onnxruntime / dovra: above 1 means
dovra is faster) and the cores each side kept busy (process CPU time / wall
time over runs of that side alone).

The models are built here with onnx.helper and random weights:
  - "bert b1" / "bert b8": a BERT-style encoder, 6 layers, hidden 384, 12
    heads, sequence 128, batch 1 and 8; attention as exporters write it
    (MatMul+Add projections, Reshape/Transpose into heads, MatMul, Div, mask
    Add, Softmax, MatMul), LayerNormalization, erf GELU;
  - "resnet": a ResNet-18-style CNN at 224x224 (7x7/2 stem, max pool, four
    stages of two 3x3 basic blocks with BatchNormalization, 1x1/2 shortcuts,
    global average pool, Gemm classifier);
  - "mlp": four MatMul+Add+Relu layers 1024-4096-4096-1024 on 64 rows.

dovra's pools take their thread counts from TALVO_CPU_TASK_THREADS and
TALVO_CPU_DECODE_THREADS, read once per process, so each thread count runs in
a child process of its own, pinned with taskset to the first N CPUs of --cpus
(all of them when there are fewer); onnxruntime gets intra_op_num_threads=N,
inter_op_num_threads=1. Within a child the two runtimes alternate round by
round, with a 0.1 s pause before each run (onnxruntime's workers spin for a
while after a run and would otherwise be timed against dovra's, and dovra's
against onnxruntime's), and each side's median is reported.

    python bench/models_vs_onnxruntime.py --threads 1 4 8 --cpus 2-7 [--models bert-b1 mlp]
"""
import argparse
import subprocess
import os
import sys
import time
from pathlib import Path


# numpy's BLAS threads would spin beside both runtimes on the cores they are
# timed on (children inherit the setting).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conv_vs_onnxruntime import cpu_list, interleaved_medians  # noqa: E402

OPSET = 17


class Builder:
    """Collects nodes and random initializers under fresh names."""

    def __init__(self, seed=0):
        self.rng = np.random.default_rng(seed)
        self.nodes, self.inits, self.count = [], [], 0

    def name(self, stem):
        self.count += 1
        return f"{stem}_{self.count}"

    def weight(self, shape, scale=None, stem="w"):
        scale = scale if scale is not None else 1.0 / np.sqrt(max(np.prod(shape[:-1]), 1))
        return self.const(self.rng.standard_normal(shape).astype(np.float32) * np.float32(scale), stem)

    def const(self, array, stem="c"):
        name = self.name(stem)
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def op(self, op_type, inputs, **attrs):
        out = self.name(op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def model(self, inputs, output):
        graph = helper.make_graph(
            self.nodes, "bench", inputs,
            [helper.make_tensor_value_info(output, TensorProto.FLOAT, None)], self.inits)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
        m.ir_version = 8
        return m.SerializeToString()


def linear(b, x, k, n):
    return b.op("Add", [b.op("MatMul", [x, b.weight((k, n))]), b.weight((n,), 0.1)])


def layer_norm(b, x, hidden):
    scale = b.const(np.ones(hidden, np.float32) + 0.1 * b.rng.standard_normal(hidden).astype(np.float32))
    bias = b.weight((hidden,), 0.1)
    return b.op("LayerNormalization", [x, scale, bias], axis=-1, epsilon=1e-12)


def gelu_erf(b, x):
    """x * 0.5 * (1 + erf(x / sqrt 2)), in the node order torch exports it."""
    inner = b.op("Erf", [b.op("Div", [x, b.const(np.float32(np.sqrt(2.0)))])])
    half = b.op("Mul", [x, b.const(np.float32(0.5))])
    return b.op("Mul", [half, b.op("Add", [inner, b.const(np.float32(1.0))])])


def bert(batch, layers=6, hidden=384, heads=12, seq=128, ffn=1536):
    b = Builder(1)
    head = hidden // heads
    split = b.const(np.array([batch, seq, heads, head], np.int64))
    merge = b.const(np.array([batch, seq, hidden], np.int64))
    x = "x"
    for _ in range(layers):
        q, k, v = (b.op("Reshape", [linear(b, x, hidden, hidden), split]) for _ in range(3))
        q = b.op("Transpose", [q], perm=[0, 2, 1, 3])
        k = b.op("Transpose", [k], perm=[0, 2, 3, 1])
        v = b.op("Transpose", [v], perm=[0, 2, 1, 3])
        scores = b.op("Div", [b.op("MatMul", [q, k]), b.const(np.float32(np.sqrt(head)))])
        probs = b.op("Softmax", [b.op("Add", [scores, "mask"])], axis=-1)
        ctx = b.op("Transpose", [b.op("MatMul", [probs, v])], perm=[0, 2, 1, 3])
        attn = linear(b, b.op("Reshape", [ctx, merge]), hidden, hidden)
        x = layer_norm(b, b.op("Add", [attn, x]), hidden)
        up = gelu_erf(b, linear(b, x, hidden, ffn))
        x = layer_norm(b, b.op("Add", [linear(b, up, ffn, hidden), x]), hidden)
    rng = np.random.default_rng(2)
    mask = np.zeros((batch, 1, 1, seq), np.float32)
    mask[..., seq - seq // 8:] = -10000.0  # padding at the end of every row
    feed = {"x": rng.standard_normal((batch, seq, hidden)).astype(np.float32), "mask": mask}
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [batch, seq, hidden]),
              helper.make_tensor_value_info("mask", TensorProto.FLOAT, [batch, 1, 1, seq])]
    return b.model(inputs, x), feed


def conv_bn(b, x, cin, cout, kernel, stride, relu=True):
    w = b.weight((cout, cin, kernel, kernel), np.sqrt(2.0 / (cin * kernel * kernel)))
    pad = kernel // 2
    y = b.op("Conv", [x, w], kernel_shape=[kernel, kernel], strides=[stride, stride], pads=[pad] * 4)
    stats = [b.const(np.ones(cout, np.float32) + 0.1 * b.rng.standard_normal(cout).astype(np.float32)),
             b.weight((cout,), 0.1), b.weight((cout,), 0.1),
             b.const(np.ones(cout, np.float32) + 0.1 * b.rng.random(cout).astype(np.float32))]
    y = b.op("BatchNormalization", [y] + stats, epsilon=1e-5)
    return b.op("Relu", [y]) if relu else y


def resnet(batch=1, widths=(64, 128, 256, 512), blocks=2, classes=1000):
    b = Builder(3)
    x = conv_bn(b, "x", 3, widths[0], 7, 2)
    x = b.op("MaxPool", [x], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])
    cin = widths[0]
    for stage, cout in enumerate(widths):
        for block in range(blocks):
            stride = 2 if stage > 0 and block == 0 else 1
            y = conv_bn(b, conv_bn(b, x, cin, cout, 3, stride), cout, cout, 3, 1, relu=False)
            short = x if stride == 1 and cin == cout else conv_bn(b, x, cin, cout, 1, stride, relu=False)
            x = b.op("Relu", [b.op("Add", [y, short])])
            cin = cout
    x = b.op("Flatten", [b.op("GlobalAveragePool", [x])], axis=1)
    x = b.op("Gemm", [x, b.weight((classes, cin)), b.weight((classes,), 0.1)], transB=1)
    feed = {"x": np.random.default_rng(4).standard_normal((batch, 3, 224, 224)).astype(np.float32)}
    return b.model([helper.make_tensor_value_info("x", TensorProto.FLOAT, [batch, 3, 224, 224])], x), feed


def mlp(rows=64, widths=(1024, 4096, 4096, 1024, 1024)):
    b = Builder(5)
    x = "x"
    for k, n in zip(widths, widths[1:]):
        x = b.op("Relu", [linear(b, x, k, n)])
    feed = {"x": np.random.default_rng(6).standard_normal((rows, widths[0])).astype(np.float32)}
    return b.model([helper.make_tensor_value_info("x", TensorProto.FLOAT, [rows, widths[0]])], x), feed


MODELS = {
    "bert-b1": lambda: bert(1),
    "bert-b8": lambda: bert(8),
    "resnet": resnet,
    "mlp": mlp,
}


def cores_busy(run, seconds=0.4):
    """Process CPU time over wall time across runs of one side alone, after
    the other side's threads had a moment to park."""
    time.sleep(0.05)
    c0, t0, runs = time.process_time(), time.perf_counter(), 0
    while runs < 3 or time.perf_counter() - t0 < seconds:
        run()
        runs += 1
    return (time.process_time() - c0) / (time.perf_counter() - t0)


def child(threads, names, rounds):
    import dovra  # after the thread switches are set
    for name in names:
        data, feed = MODELS[name]()
        ours = dovra.InferenceSession(data)
        opts = ort.SessionOptions()
        opts.intra_op_num_threads = threads
        opts.inter_op_num_threads = 1
        theirs = ort.InferenceSession(data, opts, providers=["CPUExecutionProvider"])
        got, want = ours.run(None, feed)[0], theirs.run(None, feed)[0]
        if not np.allclose(got, want, rtol=1e-2, atol=1e-2):
            raise SystemExit(f"{name}: results differ by {np.abs(got - want).max()}")
        d, o = interleaved_medians(lambda: ours.run(None, feed), lambda: theirs.run(None, feed),
                                   budget=2.0, rounds=rounds, settle=0.1)
        busy_d = cores_busy(lambda: ours.run(None, feed))
        busy_o = cores_busy(lambda: theirs.run(None, feed))
        print(f"{threads:>7} {name:>8} {d*1e3:>9.2f} {o*1e3:>9.2f} {o/d:>9.2f} "
              f"{busy_d:>11.1f} {busy_o:>9.1f}")
        sys.stdout.flush()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--threads", type=int, nargs="+", default=[1, 4, 8])
    p.add_argument("--cpus", help="CPUs to pin the children to, e.g. 2-7")
    p.add_argument("--models", nargs="+", default=list(MODELS), choices=list(MODELS))
    p.add_argument("--rounds", type=int, help="interleaved rounds (default: as many as fit 2 s)")
    p.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child is not None:
        return child(args.child, args.models, args.rounds)
    print(f"onnxruntime {ort.__version__}; load average {os.getloadavg()[0]:.1f}")
    print(f"{'threads':>7} {'model':>8} {'dovra ms':>9} {'ort ms':>9} {'ort/dovra':>9} "
          f"{'dovra cores':>11} {'ort cores':>9}")
    sys.stdout.flush()
    for threads in args.threads:
        env = dict(os.environ, TALVO_CPU_TASK_THREADS=str(threads), TALVO_CPU_DECODE_THREADS=str(threads))
        cmd = [sys.executable, __file__, "--child", str(threads), "--models", *args.models]
        if args.rounds:
            cmd += ["--rounds", str(args.rounds)]
        if args.cpus:
            cpus = cpu_list(args.cpus)
            cmd = ["taskset", "-c", ",".join(map(str, cpus[:threads] if threads <= len(cpus) else cpus))] + cmd
        subprocess.run(cmd, env=env, check=True)
    print(f"load average after {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
