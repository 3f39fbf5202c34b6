"""Kinematics for URDF robot arms.

The classes live in the extension module ``_yarvel``; this package re-exports
all of them, so ``import yarvel`` is the usual way in.
"""

import _yarvel
from _yarvel import *  # noqa: F401,F403

from yarvel._loading import bundled_robot_names, load_robot  # noqa: F401

__version__ = _yarvel.__version__

__all__ = [name for name in dir(_yarvel) if not name.startswith("_")]
