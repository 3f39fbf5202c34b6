"""The library's log records as records of Python's logging (logger "yarvel"):
what arrives from the main thread and from threads without the interpreter
lock, the two levels set_log_level keeps in step, and a process that writes
nothing on standard output."""

import logging
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _yarvel
import yarvel
from conftest import make_robot, robot_path

PLANAR2 = pathlib.Path(robot_path("planar2.urdf")).read_text()
FAR_AWAY = yarvel.Transform.from_position_rpy(np.array([5.0, 5.0, 5.0]), np.zeros(3))
QUEUE_CAPACITY = 10_000


@pytest.fixture
def levels():
    """The Python logger "yarvel"; its level and the library's are put back afterwards."""
    logger = logging.getLogger("yarvel")
    library_level, python_level = yarvel.get_log_level(), logger.level
    yield logger
    yarvel.set_log_level(library_level)
    logger.setLevel(python_level)


def library_records(caplog):
    """(level number, first line of the message) of every record of the logger "yarvel"."""
    return [
        (r.levelno, r.getMessage().splitlines()[0]) for r in caplog.records if r.name == "yarvel"
    ]


def worker_message(thread, index):
    return f"thread {thread} record {index}"


# --- records from the main thread ---------------------------------------------------


def failing_sqp_solve():
    robot = yarvel.Robot.from_urdf_file(robot_path("arm7.urdf"))
    yarvel.SQPIKSolver(robot, "tool").solve(FAR_AWAY, np.zeros(7))


# fmt: off
MAIN_THREAD_CASES = {
    "floating joint warns": (
        "warning", lambda: yarvel.Joint("j", yarvel.JointType.Floating).get_transform(0.0),
        [(logging.WARNING, "Joint type 4 not fully supported yet")]),
    "failing SQP solve warns": (
        "warning", failing_sqp_solve, [(logging.WARNING, "[IK] FAILED after")]),
    "error level keeps the warning back": ("error", failing_sqp_solve, []),
    "loading a robot at warning": ("warning", lambda: yarvel.Robot.from_urdf_string(PLANAR2), []),
    "loading a robot at info": ("info", lambda: yarvel.Robot.from_urdf_string(PLANAR2), [
        (logging.INFO, f"Parsing URDF from string ({len(PLANAR2.encode())} bytes)"),
        (logging.INFO, "Parsing robot 'planar2'"),
        (logging.INFO, "Root link determined: 'base'"),
        (logging.INFO, "Robot 'planar2' validation passed"),
        (logging.INFO, "Successfully parsed robot 'planar2' with 4 links and 3 joints"),
    ]),
    "a robot built in code at debug": (
        "debug", lambda: yarvel.KinematicChain(make_robot([("a", yarvel.JointType.Revolute, None)]),
                                               "l1"), [
        (logging.INFO, "Building kinematic chain from 'l0' to 'l1'"),
        (logging.DEBUG, "Chain has 1 total joints, 1 actuated"),
        (logging.INFO, "Kinematic chain built with 1 actuated joints"),
    ]),
}
# fmt: on


@pytest.mark.parametrize("level, action, expected", MAIN_THREAD_CASES.values(),
                         ids=MAIN_THREAD_CASES.keys())  # fmt: skip
def test_main_thread_records_reach_logging_with_the_library_message(
    levels, caplog, level, action, expected
):
    yarvel.set_log_level(level)
    action()
    records = library_records(caplog)
    assert len(records) == len(expected), records
    # Each expected message is the start of the one that arrived.
    assert [
        (level, message[: len(text)])
        for (level, message), (_, text) in zip(records, expected, strict=True)
    ] == expected


def test_a_failing_solve_prints_its_warning_without_the_spdlog_pattern(levels, caplog):
    yarvel.set_log_level("warning")
    failing_sqp_solve()
    [record] = caplog.records
    assert record.getMessage().startswith("[IK] FAILED after")
    assert "Final error norm" in record.getMessage()  # the whole multi-line report, one record
    assert "[yarvel]" not in record.getMessage() and "[warning]" not in record.getMessage()


# --- records from threads without the interpreter lock --------------------------------


@pytest.mark.threads
@pytest.mark.parametrize("threads, records", [(1, 50), (2, 2000), (4, 500)])
def test_records_of_threads_without_the_lock_all_arrive_in_order(levels, caplog, threads, records):
    yarvel.set_log_level("info")
    _yarvel._log_from_threads(threads, records)
    per_thread = {}
    for level, message in library_records(caplog):
        assert level == logging.INFO
        _, thread, _, index = message.split()
        per_thread.setdefault(int(thread), []).append(int(index))
    assert per_thread == {thread: list(range(records)) for thread in range(threads)}


@pytest.mark.threads
def test_queued_records_come_before_the_next_record_of_a_thread_with_the_lock(levels, caplog):
    yarvel.set_log_level("info")
    _yarvel._log_from_threads(2, 3, forward=False)
    assert library_records(caplog) == []  # nobody with the lock has emitted them yet
    yarvel.Robot.from_urdf_string(PLANAR2)
    messages = [message for _, message in library_records(caplog)]
    assert sorted(messages[:6]) == sorted(worker_message(t, i) for t in range(2) for i in range(3))
    assert messages[6].startswith("Parsing URDF from string")


@pytest.mark.threads
def test_a_full_queue_drops_records_and_says_how_many_once(levels, caplog):
    yarvel.set_log_level("info")
    dropped = _yarvel._log_forwarding_counts()["dropped"]
    _yarvel._log_from_threads(1, QUEUE_CAPACITY + 500)
    records = library_records(caplog)
    assert records[:-1] == [(logging.INFO, worker_message(0, i)) for i in range(QUEUE_CAPACITY)]
    assert records[-1][0] == logging.WARNING
    assert records[-1][1].startswith("500 log records of the library were dropped")
    assert _yarvel._log_forwarding_counts()["dropped"] == dropped + 500
    # The next overflow is reported on its own.
    caplog.clear()
    _yarvel._log_from_threads(1, QUEUE_CAPACITY + 1)
    assert library_records(caplog)[-1][1].startswith("1 log records of the library were dropped")


class SlowReentrantHandler(logging.Handler):
    """Lets other threads take the lock in the middle of every record (as a
    handler writing to a file does) and, on the first worker record, calls
    the library, which logs from inside the handler."""

    def __init__(self):
        super().__init__()
        self.messages = []

    def emit(self, record):
        message = record.getMessage()
        self.messages.append(message)
        time.sleep(0)
        if message == worker_message(0, 0) and self.messages.count(message) == 1:
            yarvel.Robot.from_urdf_string(PLANAR2)


@pytest.mark.threads
def test_python_threads_a_slow_handler_and_reentrant_logging_do_not_deadlock(levels):
    handler = SlowReentrantHandler()
    levels.addHandler(handler)
    yarvel.set_log_level("info")
    calls = [lambda: _yarvel._log_from_threads(2, 300)] * 2 + [
        lambda: [yarvel.Robot.from_urdf_string(PLANAR2) for _ in range(20)]
    ] * 2
    threads = [threading.Thread(target=call) for call in calls]
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
        assert not any(thread.is_alive() for thread in threads)
    finally:
        levels.removeHandler(handler)
    for t in range(2):
        for i in range(300):
            assert handler.messages.count(worker_message(t, i)) == 2
    # 40 loads by the threads and one by the handler, five records each.
    assert sum(m.startswith("Parsing URDF from string") for m in handler.messages) == 41
    assert len(handler.messages) == 2 * 2 * 300 + 41 * 5


# --- levels ---------------------------------------------------------------------------

# fmt: off
LEVELS = [
    ("trace", "trace", 5), ("debug", "debug", logging.DEBUG), ("info", "info", logging.INFO),
    ("warning", "warning", logging.WARNING), ("WARN", "warning", logging.WARNING),
    ("error", "error", logging.ERROR), ("err", "error", logging.ERROR),
    ("critical", "critical", logging.CRITICAL), ("off", "off", None),
]
# fmt: on


@pytest.mark.parametrize("name, word, python_level", LEVELS)
def test_set_log_level_sets_the_library_level_and_the_python_loggers(
    levels, name, word, python_level
):
    yarvel.set_log_level(name)
    assert yarvel.get_log_level() == word
    if python_level is None:
        assert levels.level > logging.CRITICAL
    else:
        assert levels.level == python_level


def test_an_unknown_level_word_changes_neither_level(levels):
    yarvel.set_log_level("error")
    with pytest.raises(ValueError, match="unknown log level 'loud'"):
        yarvel.set_log_level("loud")
    assert (yarvel.get_log_level(), levels.level) == ("error", logging.ERROR)


def test_records_below_the_library_level_never_reach_the_sink(levels, caplog):
    yarvel.set_log_level("warning")
    levels.setLevel(logging.DEBUG)  # Python would take everything: the library level decides
    before = _yarvel._log_forwarding_counts()
    robot = yarvel.Robot.from_urdf_file(robot_path("arm7.urdf"))
    solver = yarvel.RobustIKSolver(robot, "tool")
    solver.num_threads = 2
    fk = yarvel.ForwardKinematics(robot, "tool")
    rng = np.random.default_rng(3)
    poses = np.array([fk.compute(rng.uniform(-1, 1, 7)).as_matrix() for _ in range(1000)])
    solver.solve_batch(poses, np.zeros(7))
    _yarvel._log_from_threads(2, 100, level="debug")
    assert library_records(caplog) == []
    assert _yarvel._log_forwarding_counts() == before
    # The same load at info does reach it.
    yarvel.set_log_level("info")
    yarvel.Robot.from_urdf_file(robot_path("arm7.urdf"))
    assert _yarvel._log_forwarding_counts()["received"] == before["received"] + 5


# --- a whole process --------------------------------------------------------------------


def run_python(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        check=True,
    )


# Every kind of call on a bundled robot, with default settings.
SOLVES = f"""
    import numpy as np
    import yarvel
    robot = yarvel.Robot.from_urdf_file({robot_path("arm7.urdf")!r})
    q_goal = np.array([0.2, 0.3, -0.2, 1.6, 0.4, 1.9, -0.5])
    goal = yarvel.ForwardKinematics(robot, "tool").compute(q_goal)
    yarvel.SQPIKSolver(robot, "tool").solve(goal, q_goal + 0.1)
    solver = yarvel.RobustIKSolver(robot, "tool")
    solver.solve(goal, np.zeros(7))
    solver.solve_batch(np.stack([goal.as_matrix()] * 3), np.zeros(7))
    solver.solve_path(np.stack([goal.as_matrix()] * 3), np.zeros(7))
"""
FAILING_SOLVE = """
    far = yarvel.Transform.from_position_rpy(np.array([5.0, 5.0, 5.0]), np.zeros(3))
    yarvel.SQPIKSolver(robot, "tool").solve(far, np.zeros(7))
"""
KEEPING_HANDLER = """
    import logging
    class Keep(logging.Handler):
        def emit(self, record):
            kept.append(record)
    kept = []
    logging.getLogger("yarvel").addHandler(Keep())
    logging.getLogger("yarvel").setLevel(logging.INFO)
"""

# fmt: off
PROCESS_CASES = {
    "default settings": ("", "", []),
    "a failing solve warns through the last-resort handler": (
        "", FAILING_SOLVE, ["[IK] FAILED after", "Final error norm"]),
    "logging configured before the import": (
        "import logging; logging.basicConfig(level=logging.INFO)", "",
        ["INFO:yarvel:Parsing URDF file:", "INFO:yarvel:Kinematic chain built with 7"]),
    # The handler's class keeps this script's globals, robot and solvers among
    # them, alive as long as the logger holds it: nanobind would report them.
    "a handler of the script's own at exit": (KEEPING_HANDLER, "assert len(kept) > 10", []),
}
# fmt: on


@pytest.mark.parametrize("before, after, on_stderr", PROCESS_CASES.values(),
                         ids=PROCESS_CASES.keys())  # fmt: skip
def test_a_process_writes_nothing_on_stdout(before, after, on_stderr):
    process = run_python("\n".join(textwrap.dedent(part) for part in (before, SOLVES, after)))
    assert process.stdout == ""
    if on_stderr:
        for text in on_stderr:
            assert text in process.stderr
    else:
        assert process.stderr == ""


@pytest.mark.parametrize(
    "setup, word",
    [
        ("", "warning"),
        ("logging.basicConfig(level=logging.DEBUG)", "debug"),
        ("logging.getLogger('yarvel').setLevel(15)", "info"),
        ("logging.getLogger().setLevel(logging.ERROR)", "error"),
        ("logging.getLogger('yarvel').setLevel(logging.CRITICAL + 1)", "off"),
    ],
)
def test_the_import_takes_the_level_of_the_python_logger(setup, word):
    process = run_python(
        f"import logging\n{setup}\nimport yarvel\nprint(yarvel.get_log_level(), end='')"
    )
    assert process.stdout == word
