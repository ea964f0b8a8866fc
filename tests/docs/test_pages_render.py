"""Every generated manual page renders without a single warning, and every name page shows the
page that documents the name, whatever the working directory. PELK_MAN_DIR holds the generated pages (man1/, man3/)."""

import os
import re
import subprocess
from pathlib import Path

import pytest

from man_page import Page, plain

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


def name_pages():
    """(name page, the page naming it) for every name a page documents besides its own."""
    found = []
    for name in PAGES:
        path = MAN_DIR / name
        if path.is_symlink():
            continue
        section = path.suffix
        for other in Page(path).names():
            if f"{other}{section}" != path.name:
                found.append((str(path.parent.relative_to(MAN_DIR) / f"{other}{section}"), name))
    return found


@pytest.mark.parametrize("name, shared", name_pages())
def test_a_name_page_shows_the_shared_page_from_any_directory(name, shared, tmp_path):
    path = MAN_DIR / name
    names = ", ".join(Page(MAN_DIR / shared).names())
    # `man -l` given the path as typed from the source or build directory, or from elsewhere.
    for directory in (MAN_DIR.parent.parent.parent, MAN_DIR.parent.parent, tmp_path):
        shown = subprocess.run(["man", "-l", os.path.relpath(path, directory)], cwd=directory,
                               capture_output=True, text=True, timeout=60,
                               env={**os.environ, "MANWIDTH": "80"})
        assert shown.returncode == 0, f"{name} from {directory}: {shown.stderr}"
        assert names in " ".join(shown.stdout.split()), (
            f"man -l {os.path.relpath(path, directory)} in {directory} does not show {shared}:\n"
            f"{shown.stdout[:400]}")


def see_also(page):
    """The (name, section) pairs a page's SEE ALSO section refers to."""
    text = plain("\n".join(page.sections.get("SEE ALSO", [])))
    return set(re.findall(r"\\fB([\w.:-]+)\\f[RP]\((\w+)\)", text))


def test_every_program_page_refers_to_the_other_programs():
    # The programs are used together; whichever page a reader opens leads to the others.
    programs = {(Path(p).stem, "1") for p in PAGES if p.startswith("man1/")}
    for name, section in sorted(programs):
        missing = programs - {(name, section)} - see_also(Page(MAN_DIR / f"man1/{name}.1"))
        assert not missing, f"{name}(1)'s SEE ALSO leaves out {sorted(missing)}"
