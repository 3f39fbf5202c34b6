"""``python -m yarvel``: the yarvel command."""

import sys

from yarvel.cli import main

sys.exit(main())
