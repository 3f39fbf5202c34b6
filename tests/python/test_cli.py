"""The yarvel command as a whole: entry points, exit statuses, robot files, log lines."""

import json
import sys

import pytest

import yarvel
from conftest import YARVEL, assert_one_line_error, run_process


def test_version_and_help_list_commands_and_exit_codes(cli):
    assert cli.run("--version").stdout.strip() == f"yarvel {yarvel.__version__}"
    help_text = cli.run("--help").stdout
    for word in ("info", "fk", "jacobian", "ik", "bench", "show", "demo", "exit status"):
        assert word in help_text
    assert "3  ik: some targets were left unsolved" in cli.run("ik", "--help").stdout


@pytest.mark.parametrize("command", [[YARVEL], [sys.executable, "-m", "yarvel"]],
                         ids=["executable", "python -m"])  # fmt: skip
def test_the_installed_entry_points_report_the_version(command):
    assert run_process(*command, "--version").stdout.strip() == f"yarvel {yarvel.__version__}"


def test_a_separate_process_writes_clean_output_and_log_lines_apart():
    chatty = run_process(YARVEL, "--log-level", "info", "fk", "planar2", "--end", "tip", "--json")
    assert "[yarvel] [info] Parsing URDF file" in chatty.stderr
    assert json.loads(chatty.stdout)["end"] == "tip"  # standard output stays clean JSON


@pytest.mark.parametrize(
    "args, code, text",
    [
        (["fk", "arm7", "--end", "nowhere"], 1, "unknown end link 'nowhere'"),
        (["fk", "arm7"], 2, "required: --end"),
    ],
)
def test_a_separate_process_exits_with_the_status_and_one_line(args, code, text):
    process = run_process(YARVEL, *args, check_code=code)
    assert process.stderr.startswith("yarvel: error: ") and text in process.stderr
    assert process.stderr.count("\n") == 1 and process.stdout == ""


def test_library_log_lines_go_to_stderr_only_when_asked(cli):
    quiet = cli.run("fk", "planar2", "--end", "tip", "--json")
    assert quiet.stderr == ""
    chatty = cli.run("--log-level", "info", "fk", "planar2", "--end", "tip", "--json")
    assert "[yarvel] [info] Parsing URDF file" in chatty.stderr
    assert json.loads(chatty.stdout)["end"] == "tip"  # standard output stays clean JSON


# --- errors -----------------------------------------------------------------------

BAD_URDF = "<robot name='r'><link name='a'/><joint name='j' type='revolute'></robot>"


def error_files(tmp_path):
    (tmp_path / "bad.urdf").write_text(BAD_URDF)
    (tmp_path / "dup.urdf").write_text("<robot name='r'><link name='a'/><link name='a'/></robot>")
    return tmp_path


ERROR_CASES = [
    # (arguments, exit code, text the one line contains)
    (["info", "missing.urdf"], 1, "no such file: missing.urdf"),
    (["info", "{tmp}/bad.urdf"], 1, "bad.urdf: line 1: XML parse error"),
    (["info", "{tmp}"], 1, "not a file"),
    (["--log-level", "loud", "info", "arm7"], 2, "invalid choice: 'loud'"),
    (["frobnicate"], 2, "invalid choice: 'frobnicate'"),
    ([], 2, "required: COMMAND"),
]  # fmt: skip


@pytest.mark.parametrize("args, code, text", ERROR_CASES,
                         ids=[" ".join(c[0])[:50] for c in ERROR_CASES])  # fmt: skip
def test_errors_are_one_line_with_the_documented_exit_code(cli, tmp_path, args, code, text):
    directory = error_files(tmp_path)
    args = [arg.replace("{tmp}", str(directory)) for arg in args]
    assert_one_line_error(cli.run(*args, check_code=code), text)


def test_a_robot_that_fails_validation_is_named_with_the_cause(cli, tmp_path):
    directory = error_files(tmp_path)
    process = cli.run("info", directory / "dup.urdf", check_code=1)
    # The library's own log line of the failure may stand before it.
    assert process.stderr.splitlines()[-1] == f"yarvel: error: {directory / 'dup.urdf'}: Duplicate link name 'a'"
    assert process.stdout == ""
