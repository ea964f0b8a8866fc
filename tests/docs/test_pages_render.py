"""Every generated manual page renders without a single warning, and every name page sources a
page that exists. PELK_MAN_DIR holds the generated pages (man1/, man3/)."""

import os
import subprocess
from pathlib import Path

import pytest

from man_page import Page

MAN_DIR = Path(os.environ["PELK_MAN_DIR"])
PAGES = sorted(str(p.relative_to(MAN_DIR)) for p in MAN_DIR.glob("man[1-9]/*.[1-9]"))


def test_there_are_pages():
    assert any(p.startswith("man1/") for p in PAGES) and any(p.startswith("man3/") for p in PAGES)


@pytest.mark.parametrize("name", PAGES)
def test_page_renders_without_warnings(name):
    page = Page(MAN_DIR / name)
    target = page.sourced_page()
    if target is not None:
        assert target.is_file(), f"{name} sources {target}, which does not exist"
        return
    groff = subprocess.run(["groff", "-ww", "-man", "-t", "-z", str(page.path)],
                           capture_output=True, text=True, timeout=60)
    assert groff.returncode == 0 and groff.stderr == "", groff.stderr
    man = subprocess.run(["man", "--warnings", "-l", str(page.path)], capture_output=True,
                         text=True, timeout=60, env={**os.environ, "MANWIDTH": "80",
                                                     "MAN_KEEP_FORMATTING": "0"})
    assert man.returncode == 0 and man.stderr == "", man.stderr
