"""The yarvel command as a whole: entry points, exit statuses, robot files, log lines."""

import json
import os
import pathlib
import subprocess
import sys
import threading

import pytest

import yarvel
from conftest import YARVEL, check_error_case, error_cases, robot_path, run_process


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
    assert "yarvel: info: Parsing URDF file" in chatty.stderr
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


FK_PLANAR = ["fk", "planar2", "--end", "tip", "--json"]


@pytest.mark.parametrize(
    "args, logged",
    [
        (["--log-level", "info", *FK_PLANAR], True),
        ([*FK_PLANAR, "--log-level", "info"], True),
        (["fk", "--log-level", "info", "planar2", "--end", "tip", "--json"], True),
        (["--log-level", "info", *FK_PLANAR, "--log-level", "error"], False),  # the last one stands
        (["--log-level", "error", *FK_PLANAR, "--log-level", "info"], True),
        (["info", "planar2", "--json", "--log-level", "debug"], True),
    ],
)
def test_log_level_is_taken_before_or_after_the_subcommand(cli, args, logged):
    process = cli.run(*args)
    assert ("yarvel: info: Parsing URDF file" in process.stderr) == logged, process.stderr
    assert json.loads(process.stdout)["robot" if args[0] != "info" else "name"] == "planar2"


def test_library_log_lines_go_to_stderr_only_when_asked(cli):
    quiet = cli.run("fk", "planar2", "--end", "tip", "--json")
    assert quiet.stderr == ""
    chatty = cli.run("--log-level", "info", "fk", "planar2", "--end", "tip", "--json")
    assert "yarvel: info: Parsing URDF file" in chatty.stderr
    assert json.loads(chatty.stdout)["end"] == "tip"  # standard output stays clean JSON


# --- errors -----------------------------------------------------------------------

BAD_URDF = "<robot name='r'><link name='a'/><joint name='j' type='revolute'></robot>"


def error_files(tmp_path):
    (tmp_path / "bad.urdf").write_text(BAD_URDF)
    (tmp_path / "dup.urdf").write_text("<robot name='r'><link name='a'/><link name='a'/></robot>")
    return tmp_path


# fmt: off
ERROR_CASES = [
    # (arguments, exit code, text the one line contains)
    (["info", "missing.urdf"], 1, "no such file: missing.urdf"),
    (["info", "{tmp}/bad.urdf"], 1, "bad.urdf: line 1: XML parse error"),
    (["info", "{tmp}"], 1, "not a file"),
    (["info", "arm8"], 1, "did you mean 'arm7'?"),
    (["info", "{tmp}/arm7.urdf"], 1, "no such file: {tmp}/arm7.urdf (bundled robots: "),
    (["info", "/dev/zero"], 1, "/dev/zero: more than 64 MB"),
    (["--log-level", "loud", "info", "arm7"], 2, "invalid choice: 'loud'"),
    (["info", "arm7", "--log-level", "loud"], 2, "invalid choice: 'loud'"),
    (["fk", "arm8", "--end", "tool"], 1, "no such file: arm8 (bundled robots: arm6, arm7, planar2); did you mean 'arm7'?"),
    (["frobnicate"], 2, "invalid choice: 'frobnicate'"),
    (["info", "arm7", "--package-dir", "{tmp}/nowhere"], 1, "--package-dir {tmp}/nowhere: no such folder"),
    (["info", "arm7", "--package-dir", "pkg={tmp}/nowhere"], 1, "--package-dir pkg={tmp}/nowhere: no such folder: {tmp}/nowhere"),
    (["info", "{tmp}/planar.urdf"], 1, "no such file: {tmp}/planar.urdf (bundled robots: arm6, arm7, planar2)\n"),
    ([], 2, "required: COMMAND"),
]
# fmt: on


@error_cases(ERROR_CASES)
def test_errors_are_one_line_with_the_documented_exit_code(cli, tmp_path, args, code, text):
    check_error_case(cli, error_files(tmp_path), args, code, text)


def test_a_robot_that_fails_validation_is_named_with_the_cause(cli, tmp_path):
    directory = error_files(tmp_path)
    process = cli.run("info", directory / "dup.urdf", check_code=1)
    # The library's own log line of the failure may stand before it.
    assert (
        process.stderr.splitlines()[-1]
        == f"yarvel: error: {directory / 'dup.urdf'}: Duplicate link name 'a'"
    )
    assert process.stdout == ""


# --- robots by file or by name ----------------------------------------------------------


@pytest.mark.parametrize("source", ["arm7", "arm7.urdf", pathlib.Path(robot_path("arm7.urdf"))],
                         ids=["name", "name.urdf", "Path"])  # fmt: skip
def test_load_robot_by_bundled_name_or_path(source):
    assert "arm7" in yarvel.bundled_robot_names()
    robot = yarvel.load_robot(source)
    assert robot.get_name() == yarvel.Robot.from_urdf_file(robot_path("arm7.urdf")).get_name()
    assert robot.dof == 9


@pytest.mark.parametrize("name", ["arm7.urdf", "planar.urdf"])
def test_load_robot_never_takes_a_bundled_robot_for_a_path_with_a_folder(tmp_path, name):
    """Nor suggests one: a path with a folder names the user's own file."""
    with pytest.raises(FileNotFoundError, match="no such file") as raised:
        yarvel.load_robot(tmp_path / name)
    assert raised.value.filename == str(tmp_path / name)
    assert "did you mean" not in str(raised.value)


def test_a_robot_from_stdin_and_from_a_fifo(cli, tmp_path):
    urdf = pathlib.Path(robot_path("planar2.urdf")).read_text()
    process = subprocess.run(
        [str(YARVEL), "info", "-", "--json"], input=urdf, capture_output=True, text=True, timeout=60
    )
    assert process.returncode == 0 and json.loads(process.stdout)["dof"] == 2, process.stderr
    fifo = tmp_path / "robot.fifo"
    os.mkfifo(fifo)
    writer = threading.Thread(target=lambda: fifo.write_text(urdf))
    writer.start()
    assert cli.run_json("info", fifo)["dof"] == 2
    writer.join(10)


def test_every_subcommand_is_listed_in_the_command_line_guide_and_the_help():
    import re

    from yarvel import cli as yarvel_cli

    parser = yarvel_cli.build_parser()
    names = set(next(action for action in parser._actions if action.dest == "command").choices)
    guide = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "cli.md").read_text()
    listed = re.search(r"Subcommands: (.*?); each has", guide, re.S).group(1)
    assert set(re.findall(r"`(\w+)`", listed)) == names
    assert {name for name in names if f"({name})" in parser.description} == names
