"""The README's table of install components against what `cmake --install --component` puts
into a prefix: every file a component installs lies under a path its row names.
PELK_BUILD_DIR is a complete build, PELK_CMAKE the cmake that made it, PELK_SOURCE_DIR the
source tree. PELK_BUILT_PYTHON and PELK_BUILT_TOOLS say whether the build made those
components (sanitizer builds leave out the Python package): one it did not make installs
nothing."""

import os
import re
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(os.environ["PELK_SOURCE_DIR"])
BUILD = os.environ["PELK_BUILD_DIR"]
CMAKE = os.environ["PELK_CMAKE"]
BUILT = {"python": os.environ["PELK_BUILT_PYTHON"] == "1",
         "tools": os.environ["PELK_BUILT_TOOLS"] == "1"}


def component_rows():
    """{component: [path pattern, ...]} from the README's table, each path a regex anchored at
    the prefix; a path given only for another prefix (`<multiarch>`) is left out."""
    text = (SOURCE / "README.md").read_text()
    table = re.search(r"^\| Component \| Files \|\n\|[-|]+\|\n((?:\|.*\n)+)", text, re.M).group(1)
    rows = {}
    for line in table.splitlines():
        name, files = re.match(r"\| `([^`]+)` \| (.*) \|$", line).groups()
        paths = [p for p in re.findall(r"`([^`]+)`", files)
                 if re.match(r"(bin|lib|include|share)/", p) and "<" not in p]
        rows[name] = [re.escape(p).replace(r"python3\.X", r"python3\.[0-9]+") for p in paths]
    return rows


ROWS = component_rows()


@pytest.mark.parametrize("component", sorted(ROWS))
def test_every_installed_file_is_named_in_its_components_row(component, tmp_path):
    subprocess.run([CMAKE, "--install", BUILD, "--component", component, "--prefix",
                    str(tmp_path)], check=True, capture_output=True)
    installed = [str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file()]
    if not BUILT.get(component, True):
        assert installed == [], f"component {component} was not built, yet installs {installed}"
        return
    assert installed, f"component {component} installs nothing"
    unnamed = [f for f in installed
               if not any(re.match(pattern + ("" if pattern.endswith("/") else "$"), f)
                          for pattern in ROWS[component])]
    assert unnamed == [], f"the README's row of {component} does not name {unnamed}"
