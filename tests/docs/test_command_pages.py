"""The command lists of the README and of the library's pages against the command list, both ways.

The rows come from doc/command_rows.py of PELK_SOURCE_DIR, the source tree, whose README.md and
doc/man/*.scd are read as written (with the preprocessor of PELK_C_COMPILER); PELK_PROGRAM is
the built qelta. A row without its line in a list, a line of no row, or a code that is not its
call's fails here.
"""

import os
import re
import sys
from pathlib import Path

import pytest

from man_page import command_tree

SOURCE = Path(os.environ["PELK_SOURCE_DIR"])
sys.path.insert(0, str(SOURCE / "doc"))
import command_rows  # noqa: E402  (from the source tree's doc/)

ROWS = command_rows.rows(SOURCE / "include", os.environ.get("PELK_C_COMPILER"))
_, LEAVES = command_tree(os.environ["PELK_PROGRAM"])
CODES = {row["c_function"]: f"{row['code']:02X}" for row in ROWS}
LIBRARY_PAGES = sorted((SOURCE / "doc" / "man").glob("qelta_*.3.scd"))


def row_commands(row):
    """The qelta command lines of a row: a switch's group has start and stop."""
    if row["kind"] == "Switch":
        return {f"{row['cli']} start", f"{row['cli']} stop"}
    return {row["cli"]}


def readme_table_commands():
    """The commands of the README's table of qelta commands, without their options:
    "`qelta config get` / `config set`" names config get and config set, and
    "`qelta stream-control start` / `stop`" stream-control start and stop."""
    text = (SOURCE / "README.md").read_text()
    table = text.split("| Command | What it does |\n", 1)[1].split("\n\n", 1)[0]
    commands = set()
    for line in table.splitlines()[1:]:
        group = None
        for quoted in re.findall(r"`([^`]*)`", line.split(" | ")[0]):
            words = [w for w in quoted.split() if not w.startswith(("[", "-", "..."))]
            if words[:1] == ["qelta"]:
                words = words[1:]
            if len(words) == 1 and group is not None and words[0] not in LEAVES_WORDS:
                words = [group, *words]
            group = words[0]
            commands.add(" ".join(words))
    return commands


LEAVES_WORDS = {" ".join(leaf) for leaf in LEAVES}


def test_the_readme_table_names_every_row_and_every_other_command():
    table = readme_table_commands()
    rows = set().union(*(row_commands(row) for row in ROWS))
    assert rows - table == set(), "commands of the list that the README's table leaves out"
    # What the table names beyond the rows is what qelta offers beyond them (stream).
    assert table - rows == LEAVES_WORDS - rows, (
        f"in the table only: {sorted(table - LEAVES_WORDS)}; "
        f"in qelta only: {sorted(LEAVES_WORDS - table)}")


def page_names(path):
    """The functions of a page's NAME line, which may run over several lines."""
    head = path.read_text().split("# NAME", 1)[1].split(" - ", 1)[0]
    return [name.strip() for name in head.split(",") if name.strip()]


@pytest.mark.parametrize("page", LIBRARY_PAGES, ids=[p.name for p in LIBRARY_PAGES])
def test_a_library_page_gives_each_of_its_calls_its_own_code(page):
    text = page.read_text()
    calls = [name for name in page_names(page) if name in CODES]
    # A page of several calls lists them with their structure and code, one line each.
    listed = {m.group(1): (m.group(2), m.group(3))
              for m in re.finditer(r"(?m)^- \*(qelta_\w+)\*: \*(\w+)\*, ([0-9A-F]{2})$", text)}
    if len(calls) > 1:
        rows = {row["c_function"]: row for row in ROWS if row["c_function"] in calls}
        expected = {name: (row["request"] or row["answer"], CODES[name])
                    for name, row in rows.items()}
        assert listed == expected, page.name
    else:
        assert not listed, f"{page.name} lists calls it does not document"
        said = set(re.findall(r"\bcode ([0-9A-F]{2})\b", text))
        assert said == {CODES[name] for name in calls}, page.name


def test_every_code_the_documents_name_is_the_code_of_its_call():
    # The heartbeat's code wherever a page names it, and the code of a timeout's text, which
    # follows the operation's name where an example shows the whole line.
    codes = {row["text"]: f"{row['code']:02X}" for row in ROWS}
    documents = [SOURCE / "README.md", *sorted((SOURCE / "doc" / "man").glob("*.scd"))]
    wrong = []
    for path in documents:
        text = " ".join(path.read_text().split())
        for code in re.findall(r"\*([0-9A-F]{2})\* (?:for a|when an earlier) heartbeat", text):
            if code != codes["heartbeat"]:
                wrong.append(f"{path.name}: heartbeat {code}")
        for operation, code in re.findall(
                r"(?:\*|\b)([a-zA-Z][\w -]*?): timeout: no response to command \*?([0-9A-F]{2})\b",
                text):
            if operation in codes and codes[operation] != code:
                wrong.append(f"{path.name}: {operation}: command {code}")
        for code in re.findall(r"no response to command \*?([0-9A-F]{2})\b", text):
            if code not in codes.values():
                wrong.append(f"{path.name}: command {code}")
    assert not wrong
