"""The viewer from a script: start it without blocking, set a pose, drag the handle
from code to a target, then stop it. Needs pip install 'yarvel[view]'. Open the
printed address in a browser while it runs to watch (here it stops at once)."""

import numpy as np

import yarvel

with yarvel.view("arm6", end="tool0", port=0) as viewer:  # port 0: any free port
    print("viewer at", viewer.url.rsplit(":", 1)[0] + ":PORT")
    viewer.set_q([0.0, 0.3, 0.6, 0.0, 0.5, 0.0])
    fk = yarvel.ForwardKinematics(viewer.robot, "tool0")
    target = fk.compute(viewer.q)
    target = yarvel.Transform.from_matrix(
        target.as_matrix()
        + np.array([[0, 0, 0, 0.0], [0, 0, 0, 0.1], [0, 0, 0, 0.0], [0, 0, 0, 0.0]])
    )
    result = viewer.show_target(target)  # as if the handle were dragged 10 cm along y
    print("followed the handle:", result.converged)
    print("q now [rad]:", np.round(viewer.q, 3))
print("viewer stopped")
