"""qelta-bridge's numeric options: a value the option does not take is a usage error (exit
status 2, the option named) before any broker or hub is contacted."""

import subprocess

import pytest

from conftest import BRIDGE


@pytest.mark.parametrize("option, value", [
    ("--buffer", "nan"),
    ("--buffer", "-1"),
    ("--buffer", "inf"),
    ("--stats-interval", "nan"),
    ("--stats-interval", "0"),
    ("--batch-ms", "nan"),
    ("--batch-bytes", "nan"),
])
def test_a_value_out_of_the_options_range_is_refused(option, value):
    done = subprocess.run([BRIDGE, "--broker", "127.201.11.1", "--host", "127.201.10.1",
                           option, value], capture_output=True, text=True, timeout=30)
    assert done.returncode == 2, done.stderr
    assert option in done.stderr and value in done.stderr
