"""A session and eager calls keep working in a child made by fork() (multiprocessing's default)."""
import subprocess
import sys
import textwrap

CHILD_RUNS = textwrap.dedent("""
    import os, signal, numpy as np, dovra
    from onnx import helper as h, TensorProto as T
    nodes = [h.make_node("MatMul", ["a", "b"], ["y"]), h.make_node("Relu", ["y"], ["z"])]
    inputs = [h.make_tensor_value_info(n, T.FLOAT, [512, 512]) for n in "ab"]
    graph = h.make_graph(nodes, "g", inputs, [h.make_tensor_value_info("z", T.FLOAT, None)])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 17)])
    model.ir_version = 8
    session = dovra.InferenceSession(model.SerializeToString())
    a = np.ones((512, 512), np.float32)
    big = np.full((2048, 1024), -1.0, np.float32)
    # The parent uses the pools first, so the child inherits built pools.
    session.run(None, {"a": a, "b": a})
    dovra.eager.dispatch("Relu", [big], {})
    pid = os.fork()
    if pid == 0:
        signal.alarm(90)  # a hung child ends itself, not only its parent
        (z,) = session.run(None, {"a": a, "b": a})
        (r,) = dovra.eager.dispatch("Relu", [big], {})
        os._exit(0 if z[0, 0] == 512 and not np.asarray(r).any() else 3)
    _, status = os.waitpid(pid, 0)
    (z,) = session.run(None, {"a": a, "b": a})
    print(os.waitstatus_to_exitcode(status), z[0, 0])
""")


def test_a_forked_child_runs_on_pools_of_its_own():
    done = subprocess.run([sys.executable, "-c", CHILD_RUNS], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "512.0"]
