"""yarvel show against the installed package."""

import json
import pathlib
import sys

import pytest

import yarvel
from conftest import ARM7_Q, VENDOR, VENDOR_Q, check_error_case, error_cases, png_size


@pytest.mark.parametrize(
    "robot, extra",
    [
        ("arm7", []),
        ("arm7", ["--end", "tool", "--q", *ARM7_Q]),
        (VENDOR, ["--end", "gripper_tcp", "--base", "base_link", "--q", *VENDOR_Q]),
    ],
)
def test_show_writes_a_png_of_the_expected_size(cli, tmp_path, robot, extra):
    picture = tmp_path / "robot.png"
    process = cli.run("show", robot, *extra, "-o", picture)
    assert str(picture) in process.stdout
    assert png_size(picture) == (1200, 900)
    assert [path.name for path in tmp_path.iterdir()] == ["robot.png"]


@pytest.mark.parametrize(
    "extra, title",
    [
        ([], "arm7: every joint at zero\ngrey: links   orange: joint axes"),
        (["--base", "link2"], "arm7: every joint at zero\n"),
        (["--end", "tool"], "arm7   q = [0, 0, 0, 0, 0, 0, 0]   end: tool\n"),
    ],
)
def test_show_titles_name_the_end_link_only_when_one_is_given(
    cli, tmp_path, monkeypatch, extra, title
):
    from matplotlib.figure import Figure

    titles = []
    draw_title = Figure.suptitle

    def recorded(figure, text, **options):
        titles.append(text)
        return draw_title(figure, text, **options)

    monkeypatch.setattr(Figure, "suptitle", recorded)
    cli.run("show", "arm7", *extra, "-o", tmp_path / "robot.png")
    assert len(titles) == 1 and titles[0].startswith(title), titles
    assert ("end" in titles[0]) == ("--end" in extra)


def test_show_without_matplotlib_says_so_in_one_line(cli, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # makes `import matplotlib` fail
    process = cli.run("show", "arm7", "-o", tmp_path / "x.png", check_code=1)
    assert process.returncode == 1
    assert (
        process.stderr
        == "yarvel: error: the picture needs matplotlib: pip install 'yarvel[plot]'\n"
    )
    assert not (tmp_path / "x.png").exists()


ERROR_CASES = [
    # (arguments, exit code, text the one line contains)
    (["show", "arm7", "--q", "0", "-o", "{tmp}/x.png"], 2, "--q needs --end"),
    (
        ["show", "arm7", "--obstacles", "s.json", "-o", "{tmp}/x.png"],
        2,
        "--obstacles needs --collision",
    ),
]


@error_cases(ERROR_CASES)
def test_errors_are_one_line_with_the_documented_exit_code(cli, tmp_path, args, code, text):
    check_error_case(cli, tmp_path, args, code, text)


COLLISION_ARM = str(pathlib.Path(__file__).parent / "data" / "collision_arm.urdf")


@pytest.mark.skipif(not hasattr(yarvel, "CollisionChecker"), reason="no collision component")
@pytest.mark.parametrize(
    "ball_xyz, red",
    [
        ([0, 0, -1], 0),  # clear of the arm: every wire in its own colour
        ([0, 0, 0.05], 2),  # in the base's cylinder: the base and the ball in red
    ],
)
def test_show_collision_draws_each_element_and_obstacle_red_when_in_contact(
    cli, tmp_path, monkeypatch, ball_xyz, red
):
    from yarvel import _picture

    drawn = []
    draw = _picture.draw_robot

    def recorded(*arguments):
        drawn.extend(arguments[-1])
        return draw(*arguments)

    monkeypatch.setattr(_picture, "draw_robot", recorded)
    scene = tmp_path / "scene.json"
    scene.write_text(
        json.dumps(
            {"obstacles": [{"name": "ball", "type": "sphere", "radius": 0.05, "xyz": ball_xyz}]}
        )
    )
    # One sample disables every pair of links (never or always in contact in it): only the
    # ball is checked.
    cli.run(
        "show",
        COLLISION_ARM,
        "--collision",
        "--sample",
        "1",
        "--obstacles",
        scene,
        "-o",
        tmp_path / "arm.png",
    )
    assert len(drawn) == 6  # five links with one element each, and the ball
    assert all(edges.ndim == 3 and edges.shape[1:] == (2, 3) for edges, _ in drawn)
    assert sum(colour == _picture.COLLIDING_COLOUR for _, colour in drawn) == red
    assert png_size(tmp_path / "arm.png") == (1200, 900)
