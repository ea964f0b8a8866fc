"""After `cmake --install` to a prefix, `man` finds the pages through MANPATH, name pages
included. PELK_BUILD_DIR is the build tree to install, PELK_CMAKE the cmake to do it with."""

import os
import subprocess

import pytest


@pytest.fixture(scope="module")
def manpath(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("prefix")
    install = [os.environ["PELK_CMAKE"], "--install", os.environ["PELK_BUILD_DIR"], "--prefix",
               str(prefix)]
    subprocess.run(install, check=True, capture_output=True, timeout=120)
    return prefix / "share" / "man"


def man(manpath, *arguments):
    environment = {**os.environ, "MANPATH": str(manpath), "MANWIDTH": "80"}
    environment.pop("MANOPT", None)
    return subprocess.run(["man", *arguments], capture_output=True, text=True, timeout=60,
                          env=environment)


# The programs' pages are installed with the programs, so a build without them has none.
PROGRAMS_BUILT = os.environ["PELK_BUILD_TOOLS"] == "1"
PROGRAM_PAGES = [
    (["qelta"], "qelta - drive a sensor hub from the shell"),
    (["qelta-hub"], "qelta-hub - a simulated sensor hub"),
]
LIBRARY_PAGES = [
    (["3", "libpelkqelta"], "libpelkqelta - client library"),
    (["3", "qelta_close"], "qelta_open, qelta_close - connect"),
    (["qelta_set_dsp_parameters"], "qelta_get_config, qelta_set_config"),
]


@pytest.mark.parametrize("page, shows", LIBRARY_PAGES + (PROGRAM_PAGES if PROGRAMS_BUILT else []))
def test_man_shows_the_installed_page(manpath, page, shows):
    where = man(manpath, "-w", *page)
    assert where.returncode == 0, where.stderr
    assert where.stdout.startswith(str(manpath)), where.stdout
    shown = man(manpath, *page)
    assert shown.returncode == 0, shown.stderr
    assert shows in " ".join(shown.stdout.split())


@pytest.mark.parametrize("page", [page for page, _ in PROGRAM_PAGES])
def test_a_program_has_its_page_installed_exactly_when_it_is_built(manpath, page):
    where = man(manpath, "-w", *page)
    found = where.returncode == 0 and where.stdout.startswith(str(manpath))
    assert found == PROGRAMS_BUILT, where.stdout + where.stderr
