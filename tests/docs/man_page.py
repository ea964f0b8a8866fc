"""Reading generated manual pages (roff as scdoc writes it) and the --help of our programs."""

import re
import subprocess
from pathlib import Path

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")
BOLD = re.compile(r"\\fB(.*?)\\f[RP]")


def plain(roff_text):
    """Roff text with the escapes scdoc writes turned back into the characters they stand for."""
    return roff_text.replace("\\&", "").replace("\\-", "-").replace("\\e", "\\")


class Page:
    """One manual page: its sections (.SH) and subsections (.SS), by title, as roff lines."""

    def __init__(self, path):
        self.path = Path(path)
        self.text = self.path.read_text(encoding="utf-8")
        self.sections = {}
        self.subsections = {}
        current = self.sections.setdefault("", [])
        for line in self.text.splitlines():
            if line.startswith(".SH "):
                current = self.sections.setdefault(self._title(line), [])
            elif line.startswith(".SS "):
                current = self.subsections.setdefault(self._title(line), [])
            else:
                current.append(line)

    @staticmethod
    def _title(line):
        return plain(line[4:].strip().strip('"'))

    @staticmethod
    def options_in(lines):
        """Options named in bold text: how a page marks what the user types."""
        found = set()
        for line in lines:
            for span in BOLD.findall(line):
                found.update(OPTION.findall(plain(span)))
        return found

    def all_options(self):
        return self.options_in(self.text.splitlines())

    def literal_blocks(self, section):
        """The text of the .nf/.fi blocks of a section, one string per block."""
        blocks, block = [], None
        for line in self.sections.get(section, []):
            if line == ".nf":
                block = []
            elif line == ".fi" and block is not None:
                blocks.append("\n".join(l for l in block if not l.startswith(".")))
                block = None
            elif block is not None:
                block.append(plain(line))
        return blocks

    def names(self):
        """The names before " - " in the NAME section."""
        text = " ".join(plain(l) for l in self.sections.get("NAME", []) if not l.startswith("."))
        head = text.split(" - ", 1)[0]
        return [name.strip() for name in head.split(",") if name.strip()]

    def sourced_page(self):
        """For a name page (a link to the page it stands for), that page; None for a real page."""
        return self.path.resolve() if self.path.is_symlink() else None


def help_text(program, command):
    result = subprocess.run([program, *command, "--help"], capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 0, f"{' '.join(command)} --help failed: {result.stderr}"
    return result.stdout


def parse_help(text):
    """Options and subcommands listed by a --help text (CLI11 layout: two-space indented rows
    under "Options:", any option group, and "Subcommands:")."""
    options, subcommands = set(), []
    in_subcommands = False
    for line in text.splitlines():
        if line and not line.startswith(" "):
            in_subcommands = line.rstrip(":").strip().lower() == "subcommands"
            continue
        row = re.match(r"^  (\S+)", line)
        if not row:
            continue
        if in_subcommands:
            subcommands.append(row.group(1))
        elif row.group(1).startswith("-"):
            options.update(name for name in row.group(1).split(",") if name.startswith("-"))
    return options, subcommands


def command_tree(program):
    """Every command path of a program (() for the program itself) with the options its --help
    lists, and the paths that take no further subcommand."""
    options, leaves = {}, []
    pending = [()]
    while pending:
        command = pending.pop()
        own, subcommands = parse_help(help_text(program, command))
        options[command] = own
        if not subcommands and command:
            leaves.append(command)
        pending.extend(command + (name,) for name in subcommands)
    return options, leaves
