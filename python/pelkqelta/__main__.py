"""``python3 -m pelkqelta``: the plot and record commands (see pelkqelta.cli)."""

import sys

from .cli import main

sys.exit(main())
