"""A program's manual page and its --help name the same commands and options.

PELK_PROGRAM is the built program, PELK_PAGE its generated page. For a program with
subcommands, each command has a subsection titled with its full command line
("qelta config set") that names exactly the options of that command's --help (-h/--help may be
left to the program's OPTIONS section), and the OPTIONS section names the program's own ones.
"""

import os
import re
from pathlib import Path

import pytest

from man_page import Page, command_tree, help_text

PROGRAM = os.environ["PELK_PROGRAM"]
PAGE = Page(os.environ["PELK_PAGE"])
NAME = Path(PROGRAM).name
OPTIONS, LEAVES = command_tree(PROGRAM)
EVERY_COMMAND_TAKES = {"-h", "--help"}


def sections_of_commands():
    prefix = NAME + " "
    return {tuple(title[len(prefix):].split()): lines
            for title, lines in PAGE.subsections.items() if title.startswith(prefix)}


def test_every_option_on_the_page_exists():
    offered = set().union(*OPTIONS.values())
    unknown = PAGE.all_options() - offered
    assert not unknown, f"{PAGE.path.name} names options that {NAME} does not offer: {unknown}"


def test_the_programs_own_options_are_in_its_options_section():
    if LEAVES:
        documented = Page.options_in(PAGE.sections.get("OPTIONS", []))
    else:
        documented = PAGE.all_options()
    accepted = OPTIONS[()]
    assert documented == accepted, (
        f"{NAME}: in --help only: {sorted(accepted - documented)}; "
        f"in the page only: {sorted(documented - accepted)}")


def test_every_command_has_its_section():
    if not LEAVES:
        pytest.skip(f"{NAME} has no subcommands")
    documented = set(sections_of_commands())
    assert documented == set(LEAVES), (
        f"commands without a section: {sorted(set(LEAVES) - documented)}; "
        f"sections of no command: {sorted(documented - set(LEAVES))}")


@pytest.mark.parametrize("command", LEAVES, ids=[" ".join(c) for c in LEAVES])
def test_a_commands_section_names_exactly_its_options(command):
    lines = sections_of_commands().get(command)
    if lines is None:
        pytest.fail(f"no section for {NAME} {' '.join(command)}")
    documented = Page.options_in(lines)
    accepted = OPTIONS[command]
    missing = accepted - EVERY_COMMAND_TAKES - documented
    extra = documented - accepted
    assert not missing and not extra, (
        f"{NAME} {' '.join(command)}: in --help only: {sorted(missing)}; "
        f"in the page only: {sorted(extra)}")


def test_the_help_points_at_nothing_that_is_not_installed():
    # A user of the installed program has its manual page, not the source tree.
    for command in [(), *LEAVES]:
        text = help_text(PROGRAM, command)
        paths = re.findall(r"\b(?:tools|src|include|tests|python)/[\w./-]+", text)
        assert not paths, f"{NAME} {' '.join(command)} --help names source files: {paths}"
