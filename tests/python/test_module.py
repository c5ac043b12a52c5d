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
