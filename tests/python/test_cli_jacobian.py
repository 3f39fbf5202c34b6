"""yarvel jacobian against the installed package."""

import numpy as np
import pytest

import yarvel
from conftest import VENDOR, VENDOR_Q, check_error_case, error_cases


def test_jacobian_of_the_planar_arm_and_its_measures(cli):
    data = cli.run_json("jacobian", "planar2", "--end", "tip", "--q", "0", "0")
    jacobian = np.array(data["jacobian"])
    assert jacobian.shape == (6, 2)
    np.testing.assert_allclose(jacobian[1], [2, 1], atol=1e-9)  # vy
    np.testing.assert_allclose(jacobian[5], [1, 1], atol=1e-9)  # wz
    assert data["manipulability"] == pytest.approx(1.0)
    assert data["singular"] is False


@pytest.mark.parametrize("kind", ["analytic", "geometric"])
def test_jacobian_kinds_on_the_vendor_robot(cli, kind):
    args = ["jacobian", VENDOR, "--end", "gripper_tcp", "--q", *VENDOR_Q, "--kind", kind]
    data = cli.run_json(*args)
    calculator = yarvel.JacobianCalculator(yarvel.Robot.from_urdf_file(VENDOR), "gripper_tcp")
    kind_enum = (
        yarvel.JacobianType.Analytic if kind == "analytic" else yarvel.JacobianType.Geometric
    )
    np.testing.assert_allclose(
        data["jacobian"], calculator.compute(np.array(VENDOR_Q, float), kind_enum), atol=1e-9
    )
    assert "verdict" in cli.run(*args).stdout


def test_jacobian_at_a_singularity_reports_it(cli):
    data = cli.run_json("jacobian", "arm7", "--end", "tool")  # zero: the arm stands upright
    assert data["singular"] is True
    assert data["condition_number"] is None or data["condition_number"] > 1e6


# fmt: off
ERROR_CASES = [
    # (arguments, exit code, text the one line contains)
    (["jacobian", "arm7", "--end", "tool", "--q", "1"], 1, "--q has 1 value;"),
    (["jacobian", "planar2", "--end", "tip", "--q", "0", "nan"], 1, "--q: joint values must be finite; 'joint2' is nan"),
    (["jacobian", "planar2", "--end", "tip", "--q", "inf", "0"], 1, "'joint1' is inf"),
]
# fmt: on


@error_cases(ERROR_CASES)
def test_errors_are_one_line_with_the_documented_exit_code(cli, tmp_path, args, code, text):
    check_error_case(cli, tmp_path, args, code, text)
