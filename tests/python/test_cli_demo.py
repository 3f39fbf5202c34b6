"""yarvel demo against the installed package."""

from conftest import needs_robust_solver, png_size


@needs_robust_solver
def test_demo_prints_the_summary_and_the_picture_path(cli, tmp_path):
    picture = tmp_path / "demo.png"
    process = cli.run("demo", "-n", 10, "-o", picture)
    for text in ("arm7", "pose of 'tool'", "RobustIKSolver", f"picture written to {picture}"):
        assert text in process.stdout
    assert png_size(picture) == (1200, 900)
