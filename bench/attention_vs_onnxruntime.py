#!/usr/bin/env python3
"""dovra's GroupQueryAttention (com.microsoft) against onnxruntime's at the
same thread counts; prints the time ratio (onnxruntime / dovra: above 1 means
dovra is faster).

Two cases of a decoder with 32 query heads, 8 KV heads and head size 128:
prefill (512 new tokens, an empty past) and decode (one token after a past
of 2,048). Both sides run a one-node model through their InferenceSession,
f32 throughout, with the present cache as outputs. dovra's thread counts come
from TALVO_CPU_DECODE_THREADS and TALVO_CPU_TASK_THREADS, read once per
process, so each thread count runs in a child process of its own; rounds
alternate between the two runtimes, and the median of each is reported.

    python bench/attention_vs_onnxruntime.py --threads 1 8

Add --pin to run each child under `taskset` on the first N CPUs.
"""
import argparse
import os
import subprocess
import sys
import time

import numpy as np
import onnxruntime as ort
from onnx import TensorProto, helper

MS = "com.microsoft"
HEADS, KV_HEADS, HEAD = 32, 8, 128
CASES = [("prefill", 512, 0), ("decode", 1, 2048)]  # (name, new tokens, past)


def model_bytes():
    names = ["query", "key", "value", "past_key", "past_value", "seqlens_k", "total_sequence_length"]
    node = helper.make_node("GroupQueryAttention", names, ["out", "present_key", "present_value"],
                            domain=MS, num_heads=HEADS, kv_num_heads=KV_HEADS)
    types = {"seqlens_k": TensorProto.INT32, "total_sequence_length": TensorProto.INT32}
    inputs = [helper.make_tensor_value_info(n, types.get(n, TensorProto.FLOAT), None) for n in names]
    outputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, None)
               for n in ["out", "present_key", "present_value"]]
    graph = helper.make_graph([node], "gqa", inputs, outputs)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17),
                                                    helper.make_opsetid(MS, 1)])
    model.ir_version = 8
    return model.SerializeToString()


def feeds(new, past):
    rng = np.random.default_rng(0)
    total = past + new
    return {
        "query": rng.standard_normal((1, new, HEADS * HEAD)).astype(np.float32),
        "key": rng.standard_normal((1, new, KV_HEADS * HEAD)).astype(np.float32),
        "value": rng.standard_normal((1, new, KV_HEADS * HEAD)).astype(np.float32),
        "past_key": rng.standard_normal((1, KV_HEADS, past, HEAD)).astype(np.float32),
        "past_value": rng.standard_normal((1, KV_HEADS, past, HEAD)).astype(np.float32),
        "seqlens_k": np.array([total - 1], np.int32),
        "total_sequence_length": np.array(total, np.int32),
    }


def timed(run):
    t0 = time.perf_counter()
    run()
    return time.perf_counter() - t0


def child(threads, rounds):
    import dovra  # after the thread switches are set
    data = model_bytes()
    ours = dovra.InferenceSession(data)
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = threads
    opts.inter_op_num_threads = 1
    theirs = ort.InferenceSession(data, opts, providers=["CPUExecutionProvider"])
    for name, new, past in CASES:
        x = feeds(new, past)
        run_d = lambda: ours.run(None, x)  # noqa: E731
        run_o = lambda: theirs.run(None, x)  # noqa: E731
        got, want = run_d()[0], run_o()[0]
        err = float(np.abs(got - want).max())
        for _ in range(2):
            run_d(), run_o()
        d_times, o_times = [], []
        for _ in range(rounds):
            d_times.append(timed(run_d))
            o_times.append(timed(run_o))
        d, o = np.median(d_times), np.median(o_times)
        print(f"{threads:>7} {name:>8} {d*1e3:>9.3f} {o*1e3:>9.3f} {o/d:>9.2f}   max|diff| {err:.1e}")
        sys.stdout.flush()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    p.add_argument("--rounds", type=int, default=30)
    p.add_argument("--pin", action="store_true")
    p.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child is not None:
        return child(args.child, args.rounds)
    print(f"onnxruntime {ort.__version__}; one 1x{HEADS}x{HEAD} query (KV heads {KV_HEADS})")
    print(f"{'threads':>7} {'case':>8} {'dovra ms':>9} {'ort ms':>9} {'ort/dovra':>9}")
    sys.stdout.flush()
    for threads in args.threads:
        env = dict(os.environ, TALVO_CPU_DECODE_THREADS=str(threads),
                   TALVO_CPU_TASK_THREADS=str(threads))
        cmd = [sys.executable, __file__, "--child", str(threads), "--rounds", str(args.rounds)]
        if args.pin:
            cmd = ["taskset", "-c", f"0-{threads - 1}"] + cmd
        subprocess.run(cmd, env=env, check=True)


if __name__ == "__main__":
    main()
