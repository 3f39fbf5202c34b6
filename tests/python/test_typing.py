"""The type checkers see the whole API with its types.

typing/api_script.py is a user's script touching every public class, with the
types the stubs must give annotated on it; mypy (strict) and pyright (the
basedpyright build, which runs offline) must find no error in it. A missing
stub, a name the package does not export statically, or a wrong type in the
stubs (a look-up said never to return None, say) fails here.
"""

import pathlib
import re
import subprocess
import sys

import pytest

# Each run of a checker takes seconds: the test command leaves them to .ci/run, which
# installs the checkers (scripts/setup.sh --ci).
pytestmark = pytest.mark.slow

SCRIPT = pathlib.Path(__file__).parent / "typing" / "api_script.py"


def run(command, cwd):
    return subprocess.run(command, capture_output=True, text=True, cwd=cwd, timeout=300)


CHECKERS = {
    "mypy --strict": lambda tmp: [
        sys.executable,
        "-m",
        "mypy",
        "--strict",
        "--no-error-summary",
        "--cache-dir",
        str(tmp / "mypy-cache"),
        str(SCRIPT),
    ],
    "basedpyright": lambda tmp: [
        str(pathlib.Path(sys.executable).parent / "basedpyright"),
        "--pythonpath",
        sys.executable,
        str(SCRIPT),
    ],
}


@pytest.mark.parametrize("checker", CHECKERS)
def test_type_checkers_find_no_error_in_a_script_using_every_class(checker, tmp_path):
    result = run(CHECKERS[checker](tmp_path), tmp_path)
    output = result.stdout + result.stderr
    if checker == "basedpyright":
        # Its default rule set also warns about style (Any, deprecated forms): errors count.
        assert re.search(r"\b0 errors\b", output), output
    else:
        assert result.returncode == 0, output


def test_a_type_error_in_the_script_is_seen(tmp_path):
    # The check is only worth something if a wrong type fails it.
    wrong = tmp_path / "wrong.py"
    wrong.write_text(
        SCRIPT.read_text().replace(
            'tool: yarvel.Link | None = robot.get_link("tool")',
            'tool: yarvel.Link = robot.get_link("tool")',
        )
    )
    for checker in CHECKERS.values():
        command = [part if part != str(SCRIPT) else str(wrong) for part in checker(tmp_path)]
        result = run(command, tmp_path)
        assert "get_link" in result.stdout + result.stderr or result.returncode != 0
        assert result.returncode != 0, result.stdout
