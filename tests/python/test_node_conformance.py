"""The `onnx` package's backend node test cases, run through dovra.InferenceSession.

A case is covered when every node it holds names an operator the CPU provider
registers (dovra._cpu_kernel_registrations) or the executor runs itself
(dovra._executor_operators: If, Loop, Scan and the sequence operators) at a since-version not
above the model's opset for that domain. Sequence inputs and outputs are
lists of arrays, compared element by element. Every covered case runs and its outputs are
compared with the case's expected outputs the way the onnx backend runner
compares them (same shape and element type, then allclose at the case's
tolerances: rtol 1e-3, atol 1e-7 unless the case sets others).

A covered case that fails must be in KNOWN_FAILURES with its reason. A listed
case that passes fails the suite too: remove it from the list, so the list
only shrinks as kernels arrive.

The cases come from onnx/backend/test/data/node when the installed package
ships it, else from the package's own test-case definitions (where that data
comes from), read once per module through the same per-module step as
tests/fixtures/pipeline/make_pipeline_models.py, in parallel processes.
"""
import multiprocessing
import os
import pkgutil
import sys
import warnings
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import numpy_helper
from onnx.backend.test.runner import Runner

import dovra

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fixtures" / "pipeline"))
import make_pipeline_models  # noqa: E402

# Covered cases that do not pass yet, by reason: case name -> why.
_KNOWN_BY_REASON: dict[str, list[str]] = {
    'float16 rounding: 2 of 192 elements one float16 step from the float32 reference': [
        'test_attention_4d_causal_fp16_expanded',
    ],
    'Attention with a sliding window (left_window_size, right_window_size) is refused': [
        'test_attention_3d_local_window', 'test_attention_bidirectional_window',
        'test_attention_local_window', 'test_attention_local_window_ext_cache_float16_mask',
        'test_attention_local_window_ext_cache_rank2_mask',
        'test_attention_local_window_ext_cache_rank3_head_mask',
        'test_attention_local_window_ext_cache_rank4_batch_mask',
        'test_attention_local_window_gqa_rank4_mask', 'test_attention_local_window_rank1_boolean_mask',
        'test_attention_local_window_with_past',
    ],
    'AveragePool with count_include_pad divides by the kernel volume, also windows that reach past '
    'the end padding under ceil_mode': [
        'test_averagepool_3d_dilations_large_count_include_pad_is_1_ceil_mode_is_True',
    ],
    'QuantizeLinear and DequantizeLinear take Uint8, Int8 and Int32 integers only: 16-, 4- and 2-bit '
    'integers and 8- and 4-bit floats are refused': [
        'test_dequantizelinear_e4m3fn', 'test_dequantizelinear_e4m3fn_float16',
        'test_dequantizelinear_e4m3fn_zero_point', 'test_dequantizelinear_e5m2',
        'test_dequantizelinear_float4e2m1', 'test_dequantizelinear_int16', 'test_dequantizelinear_int2',
        'test_dequantizelinear_int4', 'test_dequantizelinear_uint16', 'test_dequantizelinear_uint2',
        'test_dequantizelinear_uint4', 'test_quantizelinear_e4m3fn', 'test_quantizelinear_e5m2',
        'test_quantizelinear_float4e2m1', 'test_quantizelinear_int16', 'test_quantizelinear_int2',
        'test_quantizelinear_int4', 'test_quantizelinear_uint16', 'test_quantizelinear_uint2',
        'test_quantizelinear_uint4',
    ],
    'Q/DQ blocks run along one axis with a 1-D scale; a scale of the input\'s rank is refused': [
        'test_dequantizelinear_blocked', 'test_quantizelinear_blocked_asymmetric',
    ],
    'QuantizeLinear refuses the output_dtype attribute': ['test_quantizelinear_blocked_symmetric'],
    'QLinearMatMul takes Float32 scales only': [
        'test_qlinearmatmul_2D_int8_float16', 'test_qlinearmatmul_2D_uint8_float16',
        'test_qlinearmatmul_3D_int8_float16', 'test_qlinearmatmul_3D_uint8_float16',
    ],
    'BatchNormalization runs in inference mode only': [
        'test_batchnorm_epsilon_training_mode', 'test_batchnorm_example_training_mode',
    ],
    'BitShift runs on unsigned integers only': [
        'test_bitshift_left_int16', 'test_bitshift_left_int32', 'test_bitshift_left_int32_negative_shift',
        'test_bitshift_left_int32_overflow', 'test_bitshift_left_int32_shift_ge_width',
        'test_bitshift_left_int64', 'test_bitshift_left_int8', 'test_bitshift_left_int8_negative_shift',
        'test_bitshift_left_int8_overflow', 'test_bitshift_left_int8_shift_ge_width',
        'test_bitshift_right_int16', 'test_bitshift_right_int32', 'test_bitshift_right_int32_negative_input',
        'test_bitshift_right_int32_negative_shift', 'test_bitshift_right_int32_shift_ge_width',
        'test_bitshift_right_int64', 'test_bitshift_right_int8', 'test_bitshift_right_int8_negative_input',
        'test_bitshift_right_int8_negative_shift', 'test_bitshift_right_int8_shift_ge_width',
    ],
    'Clip refuses min greater than max': [
        'test_clip_min_greater_than_max',
    ],
    'Dropout runs in inference mode only': [
        'test_training_dropout', 'test_training_dropout_default', 'test_training_dropout_default_mask',
        'test_training_dropout_mask',
    ],
    'MaxPool reads floating-point inputs only': [
        'test_maxpool_2d_uint8',
    ],
    'OneHot takes Int64 indices and depth only': [
        'test_onehot_negative_indices', 'test_onehot_out_of_range_indices', 'test_onehot_with_axis',
        'test_onehot_with_bfloat16_values', 'test_onehot_with_negative_axis', 'test_onehot_without_axis',
    ],
    'Resize has no antialiasing (a widened reconstruction filter); the kernel refuses antialias=1': [
        'test_resize_downsample_scales_cubic_antialias', 'test_resize_downsample_scales_linear_antialias',
        'test_resize_downsample_sizes_cubic_antialias', 'test_resize_downsample_sizes_linear_antialias',
    ],
    'Resize align_corners maps through the integer output extent, as onnxruntime does; the reference '
    'divides by the unrounded scaled length when a fractional scale downsamples': [
        'test_resize_downsample_scales_cubic_align_corners', 'test_resize_downsample_scales_linear_align_corners',
    ],
    'Scan runs in its opset-9 form; the opset-8 form (sequence_lens input, batch axis) fails its '
    'initial-state check': [
        'test_scan_sum',
    ],
    'SpaceToDepth has no CRD mode': [
        'test_spacetodepth_crd_mode_example',
    ],
    'String tensors are not supported': [
        'test_equal_string', 'test_equal_string_broadcast',
    ],
    'TopK reads floating-point inputs only': [
        'test_top_k_same_values', 'test_top_k_same_values_2d', 'test_top_k_same_values_largest',
        'test_top_k_uint64',
    ],
    'floating-point Mod requires fmod=1': [
        'test_mod_float16_mixed_sign_fmod_0', 'test_mod_float32_mixed_sign_fmod_0',
        'test_mod_float64_mixed_sign_fmod_0', 'test_mod_float_edge_cases_fmod_0_float16',
        'test_mod_float_edge_cases_fmod_0_float32', 'test_mod_float_edge_cases_fmod_0_float64',
    ],
    'a body feeds Unsqueeze a rank-0 axes tensor, which shape inference refuses (it requires 1-D axes)': [
        'test_affine_grid_2d_align_corners_expanded', 'test_affine_grid_2d_expanded', 'test_loop13_seq',
    ],
    'shape inference checks the If branch that does not run and refuses its Split of the 2-D case': [
        'test_affine_grid_3d_align_corners_expanded', 'test_affine_grid_3d_expanded',
    ],
    'a sequence position is a rank-0 scalar; the case feeds it shaped [1]': [
        'test_sequence_insert_at_front',
    ],
    'a DFT of a length that is not a power of two is a direct single-precision sum: bins whose exact value is 0 '
    'keep a rounding residue near 1e-5, beyond the case\'s absolute tolerance of 1e-7': [
        'test_dft', 'test_dft_axis', 'test_dft_axis_opset19', 'test_dft_inverse', 'test_dft_inverse_opset19',
        'test_dft_opset19', 'test_dft_rfft', 'test_dft_rfft_opset19',
    ],
    'DFT refuses onesided=1 on complex input, so an inverse of a half spectrum does not run': [
        'test_dft_irfft', 'test_dft_irfft_opset19',
    ],
    'sequence and optional values are not run yet': [
        'test_identity_opt', 'test_identity_sequence',
    ],
    'sub-byte and 8-bit float element types are not supported': [
        'test_cast_FLOAT16_to_FLOAT4E2M1', 'test_cast_FLOAT16_to_FLOAT8E4M3FN',
        'test_cast_FLOAT16_to_FLOAT8E4M3FNUZ', 'test_cast_FLOAT16_to_FLOAT8E5M2',
        'test_cast_FLOAT16_to_FLOAT8E5M2FNUZ', 'test_cast_FLOAT16_to_INT2', 'test_cast_FLOAT16_to_INT4',
        'test_cast_FLOAT16_to_UINT2', 'test_cast_FLOAT16_to_UINT4', 'test_cast_FLOAT4E2M1_to_FLOAT',
        'test_cast_FLOAT4E2M1_to_FLOAT16', 'test_cast_FLOAT8E4M3FNUZ_to_FLOAT',
        'test_cast_FLOAT8E4M3FNUZ_to_FLOAT16', 'test_cast_FLOAT8E4M3FN_to_FLOAT',
        'test_cast_FLOAT8E4M3FN_to_FLOAT16', 'test_cast_FLOAT8E5M2FNUZ_to_FLOAT',
        'test_cast_FLOAT8E5M2FNUZ_to_FLOAT16', 'test_cast_FLOAT8E5M2_to_FLOAT',
        'test_cast_FLOAT8E5M2_to_FLOAT16', 'test_cast_FLOAT_to_FLOAT4E2M1', 'test_cast_FLOAT_to_FLOAT8E4M3FN',
        'test_cast_FLOAT_to_FLOAT8E4M3FNUZ', 'test_cast_FLOAT_to_FLOAT8E5M2',
        'test_cast_FLOAT_to_FLOAT8E5M2FNUZ', 'test_cast_FLOAT_to_INT2', 'test_cast_FLOAT_to_INT4',
        'test_cast_FLOAT_to_UINT2', 'test_cast_FLOAT_to_UINT4', 'test_cast_INT2_to_FLOAT',
        'test_cast_INT2_to_FLOAT16', 'test_cast_INT2_to_INT8', 'test_cast_INT4_to_FLOAT',
        'test_cast_INT4_to_FLOAT16', 'test_cast_INT4_to_INT8', 'test_cast_UINT2_to_FLOAT',
        'test_cast_UINT2_to_FLOAT16', 'test_cast_UINT2_to_UINT8', 'test_cast_UINT4_to_FLOAT',
        'test_cast_UINT4_to_FLOAT16', 'test_cast_UINT4_to_UINT8', 'test_cast_e8m0_FLOAT16_to_FLOAT8E8M0',
        'test_cast_e8m0_FLOAT8E8M0_to_FLOAT', 'test_cast_e8m0_FLOAT8E8M0_to_FLOAT16',
        'test_cast_e8m0_FLOAT_to_FLOAT8E8M0', 'test_cast_no_saturate_FLOAT16_to_FLOAT8E4M3FN',
        'test_cast_no_saturate_FLOAT16_to_FLOAT8E4M3FNUZ', 'test_cast_no_saturate_FLOAT16_to_FLOAT8E5M2',
        'test_cast_no_saturate_FLOAT16_to_FLOAT8E5M2FNUZ', 'test_cast_no_saturate_FLOAT_to_FLOAT8E4M3FN',
        'test_cast_no_saturate_FLOAT_to_FLOAT8E4M3FNUZ', 'test_cast_no_saturate_FLOAT_to_FLOAT8E5M2',
        'test_cast_no_saturate_FLOAT_to_FLOAT8E5M2FNUZ', 'test_castlike_FLOAT16_to_FLOAT4E2M1',
        'test_castlike_FLOAT16_to_FLOAT4E2M1_expanded', 'test_castlike_FLOAT16_to_FLOAT8E4M3FN',
        'test_castlike_FLOAT16_to_FLOAT8E4M3FNUZ', 'test_castlike_FLOAT16_to_FLOAT8E4M3FNUZ_expanded',
        'test_castlike_FLOAT16_to_FLOAT8E4M3FN_expanded', 'test_castlike_FLOAT16_to_FLOAT8E5M2',
        'test_castlike_FLOAT16_to_FLOAT8E5M2FNUZ', 'test_castlike_FLOAT16_to_FLOAT8E5M2FNUZ_expanded',
        'test_castlike_FLOAT16_to_FLOAT8E5M2_expanded', 'test_castlike_FLOAT16_to_INT2',
        'test_castlike_FLOAT16_to_INT2_expanded', 'test_castlike_FLOAT16_to_INT4',
        'test_castlike_FLOAT16_to_INT4_expanded', 'test_castlike_FLOAT16_to_UINT2',
        'test_castlike_FLOAT16_to_UINT2_expanded', 'test_castlike_FLOAT16_to_UINT4',
        'test_castlike_FLOAT16_to_UINT4_expanded', 'test_castlike_FLOAT4E2M1_to_FLOAT',
        'test_castlike_FLOAT4E2M1_to_FLOAT16', 'test_castlike_FLOAT4E2M1_to_FLOAT16_expanded',
        'test_castlike_FLOAT4E2M1_to_FLOAT_expanded', 'test_castlike_FLOAT8E4M3FNUZ_to_FLOAT',
        'test_castlike_FLOAT8E4M3FNUZ_to_FLOAT16', 'test_castlike_FLOAT8E4M3FNUZ_to_FLOAT16_expanded',
        'test_castlike_FLOAT8E4M3FNUZ_to_FLOAT_expanded', 'test_castlike_FLOAT8E4M3FN_to_FLOAT',
        'test_castlike_FLOAT8E4M3FN_to_FLOAT16', 'test_castlike_FLOAT8E4M3FN_to_FLOAT16_expanded',
        'test_castlike_FLOAT8E4M3FN_to_FLOAT_expanded', 'test_castlike_FLOAT8E5M2FNUZ_to_FLOAT',
        'test_castlike_FLOAT8E5M2FNUZ_to_FLOAT16', 'test_castlike_FLOAT8E5M2FNUZ_to_FLOAT16_expanded',
        'test_castlike_FLOAT8E5M2FNUZ_to_FLOAT_expanded', 'test_castlike_FLOAT8E5M2_to_FLOAT',
        'test_castlike_FLOAT8E5M2_to_FLOAT16', 'test_castlike_FLOAT8E5M2_to_FLOAT16_expanded',
        'test_castlike_FLOAT8E5M2_to_FLOAT_expanded', 'test_castlike_FLOAT_to_FLOAT4E2M1',
        'test_castlike_FLOAT_to_FLOAT4E2M1_expanded', 'test_castlike_FLOAT_to_FLOAT8E4M3FN',
        'test_castlike_FLOAT_to_FLOAT8E4M3FNUZ', 'test_castlike_FLOAT_to_FLOAT8E4M3FNUZ_expanded',
        'test_castlike_FLOAT_to_FLOAT8E4M3FN_expanded', 'test_castlike_FLOAT_to_FLOAT8E5M2',
        'test_castlike_FLOAT_to_FLOAT8E5M2FNUZ', 'test_castlike_FLOAT_to_FLOAT8E5M2FNUZ_expanded',
        'test_castlike_FLOAT_to_FLOAT8E5M2_expanded', 'test_castlike_FLOAT_to_INT2',
        'test_castlike_FLOAT_to_INT2_expanded', 'test_castlike_FLOAT_to_INT4',
        'test_castlike_FLOAT_to_INT4_expanded', 'test_castlike_FLOAT_to_UINT2',
        'test_castlike_FLOAT_to_UINT2_expanded', 'test_castlike_FLOAT_to_UINT4',
        'test_castlike_FLOAT_to_UINT4_expanded', 'test_castlike_INT2_to_FLOAT',
        'test_castlike_INT2_to_FLOAT16', 'test_castlike_INT2_to_FLOAT16_expanded',
        'test_castlike_INT2_to_FLOAT_expanded', 'test_castlike_INT2_to_INT8',
        'test_castlike_INT2_to_INT8_expanded', 'test_castlike_INT4_to_FLOAT', 'test_castlike_INT4_to_FLOAT16',
        'test_castlike_INT4_to_FLOAT16_expanded', 'test_castlike_INT4_to_FLOAT_expanded',
        'test_castlike_INT4_to_INT8', 'test_castlike_INT4_to_INT8_expanded', 'test_castlike_UINT2_to_FLOAT',
        'test_castlike_UINT2_to_FLOAT16', 'test_castlike_UINT2_to_FLOAT16_expanded',
        'test_castlike_UINT2_to_FLOAT_expanded', 'test_castlike_UINT2_to_UINT8',
        'test_castlike_UINT2_to_UINT8_expanded', 'test_castlike_UINT4_to_FLOAT',
        'test_castlike_UINT4_to_FLOAT16', 'test_castlike_UINT4_to_FLOAT16_expanded',
        'test_castlike_UINT4_to_FLOAT_expanded', 'test_castlike_UINT4_to_UINT8',
        'test_castlike_UINT4_to_UINT8_expanded', 'test_castlike_no_saturate_FLOAT16_to_FLOAT8E4M3FN',
        'test_castlike_no_saturate_FLOAT16_to_FLOAT8E4M3FNUZ',
        'test_castlike_no_saturate_FLOAT16_to_FLOAT8E4M3FNUZ_expanded',
        'test_castlike_no_saturate_FLOAT16_to_FLOAT8E4M3FN_expanded',
        'test_castlike_no_saturate_FLOAT16_to_FLOAT8E5M2',
        'test_castlike_no_saturate_FLOAT16_to_FLOAT8E5M2FNUZ',
        'test_castlike_no_saturate_FLOAT16_to_FLOAT8E5M2FNUZ_expanded',
        'test_castlike_no_saturate_FLOAT16_to_FLOAT8E5M2_expanded',
        'test_castlike_no_saturate_FLOAT_to_FLOAT8E4M3FN',
        'test_castlike_no_saturate_FLOAT_to_FLOAT8E4M3FNUZ',
        'test_castlike_no_saturate_FLOAT_to_FLOAT8E4M3FNUZ_expanded',
        'test_castlike_no_saturate_FLOAT_to_FLOAT8E4M3FN_expanded',
        'test_castlike_no_saturate_FLOAT_to_FLOAT8E5M2', 'test_castlike_no_saturate_FLOAT_to_FLOAT8E5M2FNUZ',
        'test_castlike_no_saturate_FLOAT_to_FLOAT8E5M2FNUZ_expanded',
        'test_castlike_no_saturate_FLOAT_to_FLOAT8E5M2_expanded',
    ],
}
KNOWN_FAILURES: dict[str, str] = {name: why for why, names in _KNOWN_BY_REASON.items() for name in names}

SHIPPED_NODE_DATA = Path(onnx.__file__).parent / "backend" / "test" / "data" / "node"
DEFAULT_RTOL, DEFAULT_ATOL = 1e-3, 1e-7


# ---- which cases the runtime covers ---------------------------------------

def registered_operators():
    """{(domain, op_type): lowest since-version} as the CPU provider registers them,
    with the operators the executor runs without a kernel."""
    registered = {}
    for op_type, domain, since in dovra._cpu_kernel_registrations() + dovra._executor_operators():
        domain = "" if domain == "ai.onnx" else domain
        key = (domain, op_type)
        registered[key] = min(since, registered.get(key, since))
    return registered


def _graph_nodes(graph):
    for node in graph.node:
        yield node
        for attr in node.attribute:
            if attr.type == onnx.AttributeProto.GRAPH:
                yield from _graph_nodes(attr.g)
            elif attr.type == onnx.AttributeProto.GRAPHS:
                for g in attr.graphs:
                    yield from _graph_nodes(g)


def is_covered(model, registered):
    opsets = {("" if o.domain == "ai.onnx" else o.domain): o.version for o in model.opset_import}
    for node in _graph_nodes(model.graph):
        domain = "" if node.domain == "ai.onnx" else node.domain
        since = registered.get((domain, node.op_type))
        if since is None or domain not in opsets or since > opsets[domain]:
            return False
    return True


def as_array(value):
    """A data-set value as numpy: a tensor as an array, a sequence as a list of them."""
    if isinstance(value, onnx.TensorProto):
        return numpy_helper.to_array(value)
    if isinstance(value, onnx.SequenceProto):
        return [as_array(v) for v in numpy_helper.to_list(value)]
    if isinstance(value, (list, tuple)):
        return [as_array(v) for v in value]
    return value


# ---- reading the cases -----------------------------------------------------
# A case is (name, model bytes or None when not covered, data sets, rtol, atol),
# plain tuples so they cross process boundaries as they are.

def _module_cases(job):
    """The cases one onnx test-case module defines, with data for the covered ones."""
    module, registered = job
    import onnx.backend.test.case.node as node_cases

    warnings.simplefilter("ignore")  # the definitions' own overflow warnings
    before = len(node_cases._NodeTestCases)
    made = make_pipeline_models.cases_of_module(module)
    defined = node_cases._NodeTestCases[before:]
    cases = []
    for (name, data), case in zip(made, defined):
        if not is_covered(case.model, registered):
            cases.append((name, None, None, case.rtol, case.atol))
            continue
        data_sets = [([as_array(x) for x in inputs], [as_array(y) for y in outputs])
                     for inputs, outputs in case.data_sets]
        cases.append((name, data, data_sets, case.rtol, case.atol))
    return cases


def defined_cases(registered):
    import onnx.backend.test.case.node as node_cases

    modules = [f"{node_cases.__name__}.{m.name}" for m in pkgutil.iter_modules(node_cases.__path__)
               if not m.ispkg and not m.name.startswith("_")]
    # A fresh server process forks the workers: this process runs dovra's
    # thread pools, which a forked child must not inherit. A worker that dies
    # fails the fixture instead of being replaced.
    context = multiprocessing.get_context("forkserver")
    with ProcessPoolExecutor(min(len(modules), os.cpu_count() or 1), mp_context=context) as pool:
        seen = set()
        for cases in pool.map(_module_cases, [(m, registered) for m in modules]):
            for case in cases:
                if case[0] not in seen:  # a module importing another defines its cases first
                    seen.add(case[0])
                    yield case


def _read_value(data, type_proto):
    """One data-set file, read as the graph declares its value: a sequence or a tensor."""
    if type_proto.HasField("sequence_type"):
        return as_array(onnx.SequenceProto.FromString(data))
    return numpy_helper.to_array(onnx.TensorProto.FromString(data))


def _read_data_set(directory, model=None):
    def read(prefix, declared):
        files = sorted(directory.glob(f"{prefix}_*.pb"), key=lambda p: int(p.stem.split("_")[1]))
        types = [v.type for v in declared] + [onnx.TypeProto()] * max(0, len(files) - len(declared))
        return [_read_value(f.read_bytes(), t) for f, t in zip(files, types)]
    graph = model.graph if model is not None else onnx.GraphProto()
    initialized = {t.name for t in graph.initializer}
    return (read("input", [i for i in graph.input if i.name not in initialized]), read("output", graph.output))


def shipped_cases(registered, root=SHIPPED_NODE_DATA):
    for name in sorted(os.listdir(root)):
        path = root / name / "model.onnx"
        if not path.exists():
            continue
        data = path.read_bytes()
        model = onnx.ModelProto.FromString(data)
        if not is_covered(model, registered):
            yield name, None, None, DEFAULT_RTOL, DEFAULT_ATOL
            continue
        data_sets = [_read_data_set(d, model) for d in sorted((root / name).glob("test_data_set_*"))]
        yield name, data, data_sets, DEFAULT_RTOL, DEFAULT_ATOL


def node_cases(registered):
    if SHIPPED_NODE_DATA.is_dir():
        return list(shipped_cases(registered))
    return list(defined_cases(registered))


# ---- running them ------------------------------------------------------------

def assert_similar(expected, outputs, rtol, atol):
    """The backend runner's comparison, with sequences compared element by element."""
    assert len(outputs) == len(expected), f"{len(outputs)} outputs, expected {len(expected)}"
    for i, (want, got) in enumerate(zip(expected, outputs)):
        if isinstance(want, list):
            assert isinstance(got, list), f"output {i} is {type(got).__name__}, expected a sequence"
            assert len(got) == len(want), f"output {i} has {len(got)} elements, expected {len(want)}"
            Runner.assert_similar_outputs(want, [np.asarray(o) for o in got], rtol, atol)
        else:
            Runner.assert_similar_outputs([want], [np.asarray(got)], rtol, atol)


def run_case(model_bytes, data_sets, rtol, atol):
    """None when the case passes, else what went wrong."""
    model = onnx.ModelProto.FromString(model_bytes)
    initialized = {t.name for t in model.graph.initializer}
    input_names = [i.name for i in model.graph.input if i.name not in initialized]
    try:
        session = dovra.InferenceSession(model_bytes)
        for inputs, expected in data_sets:
            outputs = session.run(None, dict(zip(input_names, inputs)))
            assert_similar(expected, outputs, rtol, atol)
    except Exception as e:  # every way a case fails is reported the same way
        text = " ".join(str(e).split())
        return f"{type(e).__name__}: {text[:300]}"
    return None


@pytest.fixture(scope="module")
def registered():
    return registered_operators()


@pytest.fixture(scope="module")
def cases(registered):
    return node_cases(registered)


@pytest.fixture(scope="module")
def outcomes(cases):
    """{case name: None (passed) or the failure} for every covered case."""
    return {name: run_case(model, data_sets, rtol, atol)
            for name, model, data_sets, rtol, atol in cases if model is not None}


def test_registrations_hook_lists_the_cpu_kernels(registered):
    rows = dovra._cpu_kernel_registrations()
    assert all(isinstance(op, str) and isinstance(domain, str) and isinstance(since, int) and since >= 1
               for op, domain, since in rows)
    assert ("", "MatMul") in registered and ("", "Gemm") in registered
    assert "_cpu_kernel_registrations" not in dovra.__all__


def test_coverage_rule():
    registered = {("", "MatMul"): 1, ("", "Gemm"): 13}
    x = onnx.helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [2, 2])

    def model(nodes, opset):
        graph = onnx.helper.make_graph(nodes, "g", [x], [x])
        return onnx.helper.make_model(graph, opset_imports=[onnx.helper.make_opsetid("", opset)])

    mm = onnx.helper.make_node("MatMul", ["x", "x"], ["y"])
    relu = onnx.helper.make_node("Relu", ["y"], ["z"])
    gemm = onnx.helper.make_node("Gemm", ["x", "x"], ["y"])
    assert is_covered(model([mm], 13), registered)
    assert not is_covered(model([mm, relu], 13), registered)
    assert not is_covered(model([gemm], 11), registered)
    then = onnx.helper.make_graph([relu], "then", [], [x])
    branch = onnx.helper.make_node("If", ["c"], ["z"], then_branch=then, else_branch=then)
    assert not is_covered(model([branch], 13), {**registered, ("", "If"): 1})


def test_shipped_layout_reader(tmp_path, registered):
    # The reader for packages that ship the node data, on a case written in
    # that layout.
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    b = np.ones((3, 2), np.float32)
    graph = onnx.helper.make_graph(
        [onnx.helper.make_node("MatMul", ["a", "b"], ["c"])], "mm",
        [onnx.helper.make_tensor_value_info(n, onnx.TensorProto.FLOAT, v.shape) for n, v in (("a", a), ("b", b))],
        [onnx.helper.make_tensor_value_info("c", onnx.TensorProto.FLOAT, [2, 2])])
    model = onnx.helper.make_model(graph, opset_imports=[onnx.helper.make_opsetid("", 13)])
    data_set = tmp_path / "test_mm" / "test_data_set_0"
    data_set.mkdir(parents=True)
    onnx.save(model, str(tmp_path / "test_mm" / "model.onnx"))
    for i, value in enumerate([a, b] + [np.zeros(1, np.float32)] * 10):
        (data_set / f"input_{i}.pb").write_bytes(numpy_helper.from_array(value).SerializeToString())
    (data_set / "output_0.pb").write_bytes(numpy_helper.from_array(a @ b).SerializeToString())
    [(name, data, data_sets, rtol, atol)] = list(shipped_cases(registered, tmp_path))
    assert name == "test_mm" and (rtol, atol) == (DEFAULT_RTOL, DEFAULT_ATOL)
    [(inputs, outputs)] = data_sets
    assert len(inputs) == 12 and np.array_equal(inputs[1], b)  # numeric order: input_10 after input_2
    assert run_case(data, [(inputs[:2], outputs)], rtol, atol) is None


def test_known_failures_name_covered_cases(cases):
    covered = {name for name, model, *_ in cases if model is not None}
    stale = sorted(set(KNOWN_FAILURES) - covered)
    assert not stale, f"known failures that are not covered node cases (remove them): {stale}"
    assert all(reason.strip() for reason in KNOWN_FAILURES.values())


def test_node_conformance(cases, outcomes, summary_lines):
    passed = sorted(name for name, failure in outcomes.items() if failure is None)
    failing = {name: failure for name, failure in outcomes.items() if failure is not None}
    not_covered = len(cases) - len(outcomes)
    known = sorted(set(failing) & set(KNOWN_FAILURES))
    summary_lines.append(
        f"node conformance: {len(passed)} passed, {len(known)} known failures, {not_covered} not covered")
    print(summary_lines[-1])

    new_failures = {name: failing[name] for name in sorted(set(failing) - set(KNOWN_FAILURES))}
    now_passing = [name for name in passed if name in KNOWN_FAILURES]
    problems = [f"  {name}: {failure}" for name, failure in new_failures.items()]
    problems += [f"  {name}: passes now; remove it from KNOWN_FAILURES" for name in now_passing]
    assert not problems, "node conformance:\n" + "\n".join(problems)
    assert passed, "no node case ran"
