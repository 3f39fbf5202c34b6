"""The viewer's panel: joint sliders, q as text, the end link's readouts, the toggles.

Whatever comes back from a page is checked before use (a page may send anything),
and whatever text a page or a file holds is shown as text, never as markdown or HTML.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any

import numpy as np

import _yarvel
from yarvel.viewer._tree import JointRange


def markdown_text(text: str) -> str:
    """`text` as literal text inside the panel's markdown, which renders HTML too: the
    HTML characters as entities, every other ASCII punctuation mark escaped, on one line.
    Whatever a page or a file holds (a <style> element, a markdown image of a local file)
    is then shown as written, never interpreted."""
    entities = {"<": "&lt;", ">": "&gt;", "&": "&amp;", '"': "&quot;", "'": "&#39;"}
    out = []
    for char in " ".join(str(text).split()):
        if char in entities:
            out.append(entities[char])
        elif char.isascii() and not char.isalnum() and not char.isspace():
            out.append("\\" + char)
        else:
            out.append(char)
    return "".join(out)


def finite_number(value: Any) -> float | None:
    """`value` as a finite float, or None (a page may send anything)."""
    try:
        number = float(value)
    except (TypeError, ValueError, OverflowError):
        return None
    return number if math.isfinite(number) else None


def parse_q_text(text: str) -> list[float]:
    """The numbers of q as written in the panel, with commas and brackets or without;
    raises ValueError for a word that is no number."""
    return [float(word) for word in text.replace(",", " ").strip("[]() \n").split()]


class Panel:
    """The panel's elements on viser's `gui`: a slider per joint of `ranges` at `values`,
    a reset button and q as text; the end link's pose, manipulability, status and
    free-axis menu at `free_axis`; and, in a "Show" folder, one checkbox per
    (label, apply) of `toggles`, off, calling `apply` with its new state."""

    def __init__(
        self,
        gui: Any,
        ranges: Iterable[JointRange],
        values: Mapping[str, float],
        free_axis: str | None,
        toggles: Sequence[tuple[str, Callable[[bool], None]]],
    ) -> None:
        self.sliders: dict[str, Any] = {}
        with gui.add_folder("Joints"):
            for joint_range in ranges:
                step = max((joint_range.upper - joint_range.lower) / 1000.0, 1e-6)
                self.sliders[joint_range.name] = gui.add_slider(
                    joint_range.name,
                    min=joint_range.lower,
                    max=joint_range.upper,
                    step=step,
                    initial_value=values[joint_range.name],
                )
            self.reset = gui.add_button("Reset")
            self.q_text = gui.add_text(
                "q", initial_value="", hint="the chain's joint vector (for --q); edit to set"
            )
        with gui.add_folder("End link"):
            self.pose_text = gui.add_text(
                "pose",
                initial_value="",
                disabled=True,
                hint="x y z [m], roll pitch yaw [rad]; base frame",
            )
            self.manipulability_text = gui.add_text(
                "manipulability", initial_value="", disabled=True
            )
            self.status = gui.add_markdown("")
            self.free_axis = gui.add_dropdown(
                "free tool axis", ("none", "x", "y", "z"), initial_value=free_axis or "none"
            )
        with gui.add_folder("Show"):
            for label, apply in toggles:
                _add_toggle(gui, label, apply)

    def show_values(self, values: Mapping[str, float], q: np.ndarray) -> None:
        """Every slider at its joint's value of `values`, and `q` as text."""
        for name, slider in self.sliders.items():
            slider.value = values[name]
        self.q_text.value = " ".join(f"{value:.6g}" for value in q)

    def show_readouts(
        self,
        end_pose: _yarvel.Transform,
        manipulability: float,
        singular: bool,
        missed: _yarvel.RobustIKResult | None,
    ) -> None:
        """The end link's pose and manipulability, and a status line for a target
        `missed` (the solve's best attempt) and for a pose near a singularity."""
        xyz, rpy = end_pose.as_position_rpy()
        self.pose_text.value = "   ".join(
            "  ".join(f"{v:.4f}" for v in vector) for vector in (xyz, rpy)
        )
        # max(..., 0.0) + 0.0: never "-0" for a singular pose.
        self.manipulability_text.value = f"{max(manipulability, 0.0) + 0.0:.5g}"
        lines = []
        if missed is not None:
            lines.append(
                f"**unreachable**: best attempt {1000 * missed.position_error:.1f} mm, "
                f"{math.degrees(missed.orientation_error):.1f}° away"
            )
        if singular:
            lines.append("**near a singularity**: some directions cannot be moved in")
        self.status.content = "\n\n".join(lines)

    def show_error(self, what: str, error: Exception) -> None:
        self.status.content = f"**{what}:** {markdown_text(str(error))}"


def _add_toggle(gui: Any, label: str, apply: Callable[[bool], None]) -> None:
    checkbox = gui.add_checkbox(label, initial_value=False)
    checkbox.on_update(lambda _: apply(bool(checkbox.value)))
