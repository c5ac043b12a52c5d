"""The one thread cap, seen from Python: a fresh interpreter with
TALVO_CPU_DECODE_THREADS=2 (or TALVO_CPU_TASK_THREADS=2) runs every small
model below whose operators the CPU provider registers, and a decode step
(the same model run with a growing sequence, so the decode-plan memo
replays it); then it counts its own threads by name in /proc/self/task. No
pool may have more than 2 computing threads. Models whose operators have no
kernel yet are skipped inside the child, so each operator is covered from
the day its kernel is registered."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    r"""
    import json, os
    import numpy as np
    from onnx import TensorProto as T, helper as h
    import dovra

    rng = np.random.default_rng(0)
    registered = {(op, domain) for op, domain, _ in dovra._cpu_kernel_registrations()}
    ms = "com.microsoft"

    def f32(*shape):
        return rng.standard_normal(shape).astype(np.float32)

    def model(nodes, inputs, outputs, opset=18, extra_domains=()):
        graph = h.make_graph(nodes, "g", [h.make_tensor_value_info(n, T.FLOAT, s) for n, s in inputs],
                             [h.make_tensor_value_info(n, T.FLOAT, None) for n in outputs])
        imports = [h.make_opsetid("", opset)] + [h.make_opsetid(d, 1) for d in extra_domains]
        return h.make_model(graph, opset_imports=imports).SerializeToString()

    # (operator, domain, model bytes, feeds)
    cases = [
        ("MatMul", "", model([h.make_node("MatMul", ["a", "b"], ["y"])], [("a", [256, 256]), ("b", [256, 256])], ["y"]),
         {"a": f32(256, 256), "b": f32(256, 256)}),
        ("Gemm", "", model([h.make_node("Gemm", ["a", "b"], ["y"])], [("a", [128, 256]), ("b", [256, 128])], ["y"]),
         {"a": f32(128, 256), "b": f32(256, 128)}),
        ("Softmax", "", model([h.make_node("Softmax", ["x"], ["y"])], [("x", [64, 1024])], ["y"]), {"x": f32(64, 1024)}),
        ("Conv", "", model([h.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])], [("x", [1, 8, 32, 32]), ("w", [16, 8, 3, 3])], ["y"]),
         {"x": f32(1, 8, 32, 32), "w": f32(16, 8, 3, 3)}),
        ("MaxPool", "", model([h.make_node("MaxPool", ["x"], ["y"], kernel_shape=[2, 2], strides=[2, 2])], [("x", [1, 8, 32, 32])], ["y"]),
         {"x": f32(1, 8, 32, 32)}),
        ("Attention", "", model([h.make_node("Attention", ["q", "k", "v"], ["y"])],
                                [("q", [1, 4, 16, 32]), ("k", [1, 4, 16, 32]), ("v", [1, 4, 16, 32])], ["y"], opset=23),
         {"q": f32(1, 4, 16, 32), "k": f32(1, 4, 16, 32), "v": f32(1, 4, 16, 32)}),
        ("MultiHeadAttention", ms, model([h.make_node("MultiHeadAttention", ["q", "k", "v"], ["y"], domain=ms, num_heads=4)],
                                         [("q", [1, 16, 128]), ("k", [1, 16, 128]), ("v", [1, 16, 128])], ["y"], extra_domains=[ms]),
         {"q": f32(1, 16, 128), "k": f32(1, 16, 128), "v": f32(1, 16, 128)}),
    ]
    ran = []
    for op, domain, data, feeds in cases:
        if (op, domain) not in registered:
            continue
        dovra.InferenceSession(data).run(None, feeds)
        ran.append(op)

    # A decode step: the sequence grows, so the third and later runs replay.
    step = model([h.make_node("MatMul", ["x", "w"], ["m"]), h.make_node("Softmax", ["m"], ["y"])],
                 [("x", [1, "s", 256]), ("w", [256, 256])], ["y"])
    session = dovra.InferenceSession(step)
    w = f32(256, 256)
    for s in (60, 61, 62, 63):
        session.run(None, {"x": f32(1, s, 256), "w": w})

    counts = {}
    prefixes = [("task", "dovra-task-"), ("global", "vorq-prefill-"), ("global", "dovra-pool-"),
                ("spmd", "talvo-spmd-"), ("numa-dispatch", "talvo-decode-di"), ("numa", "talvo-decode-n"),
                ("decode-worker", "talvo-decode-")]
    for tid in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{tid}/comm") as f:
            name = f.read().strip()
        for pool, prefix in prefixes:
            if name.startswith(prefix):
                counts[pool] = counts.get(pool, 0) + 1
                break
    print(json.dumps({"ran": ran, "threads": counts}))
    """
)


def run_child(**env_vars):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TALVO_CPU_")}
    env.update(env_vars)
    out = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize(
    "env, capped",
    [({"TALVO_CPU_DECODE_THREADS": "2"}, ["task", "global", "spmd", "numa", "decode-worker"]),
     ({"TALVO_CPU_TASK_THREADS": "2"}, ["task", "global"])],
    ids=["decode-threads", "task-threads"],
)
def test_no_pool_computes_on_more_threads_than_the_cap(env, capped):
    report = run_child(**env)
    assert "MatMul" in report["ran"] and "Softmax" in report["ran"]
    threads = report["threads"]
    # The task pool's caller computes too: its workers are one fewer than its threads.
    computing = dict(threads, task=threads.get("task", 0) + 1)
    for pool in capped:
        assert computing.get(pool, 0) <= 2, (pool, threads)
    # The pools the kernels use were really built.
    assert threads.get("global", 0) >= 1 and threads.get("task", 0) >= 1, threads
