import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
import models  # noqa: E402


@pytest.fixture(scope="session")
def model_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("models")


@pytest.fixture(scope="session")
def mm_path(model_dir):
    path = model_dir / "mm_gemm.onnx"
    models.matmul_gemm(path, doc="two layers", props={"author": "tests", "stage": "dev"})
    return path


@pytest.fixture(scope="session")
def two_path(model_dir):
    path = model_dir / "two.onnx"
    models.two_input_matmul(path)
    return path


# Lines a test wants shown after the run (in the terminal summary, so they
# appear under -q too), such as the node conformance counts.
_SUMMARY_LINES = pytest.StashKey[list]()


@pytest.fixture(scope="session")
def summary_lines(request):
    return request.config.stash.setdefault(_SUMMARY_LINES, [])


def pytest_terminal_summary(terminalreporter, config):
    for line in config.stash.get(_SUMMARY_LINES, []):
        terminalreporter.write_line(line)
