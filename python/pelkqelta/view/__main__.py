"""``python3 -m pelkqelta.view``: the same as ``qelta-view``."""

import sys

from .main import main

sys.exit(main())
