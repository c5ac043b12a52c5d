import dovra


def test_module_imports_with_version():
    assert dovra.__version__ == "0.1.0-dev.6"
    assert dovra.__name__ == "dovra"


def test_only_init_symbol_is_exported():
    import subprocess

    out = subprocess.run(
        ["nm", "-D", "--defined-only", dovra.__file__], capture_output=True, text=True, check=True
    ).stdout
    exported = {line.split()[-1] for line in out.splitlines() if " T " in line}
    assert exported == {"PyInit_dovra"}


def test_module_attributes_in_order():
    assert dovra.__all__[:8] == [
        "__version__", "__doc__", "InferenceSession", "NodeArg", "ModelMetadata", "Outputs", "BoundSession", "DovraValue",
    ]
    assert dovra.__all__[8] == "eager"
    assert dovra.__all__[-4:] == ["load", "get_available_providers", "_dlpack_import_data_ptr", "_dlpack_import_drop_on_thread"]
    assert dovra.InferenceSession.__module__ == "dovra"
    assert dovra.InferenceSession.__text_signature__ == "(path_or_bytes, providers=None)"
    assert dovra.load.__text_signature__ == "(path, *, device=None, providers=None)"


def test_numpy_is_imported_lazily():
    import subprocess
    import sys

    code = "import sys, dovra; print('numpy' in sys.modules, 'ml_dtypes' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["False", "False"]
