"""The examples of the documentation: the fenced blocks of a Markdown file and the literal blocks
of the EXAMPLES (or EXAMPLE) section of a manual page's source, each with where it starts.

A block may be preceded by one line of directives, separated by ";", which say how it is run:
in Markdown an HTML comment, `<!-- example: DIRECTIVES -->`; in a page source an scdoc comment,
`; example: DIRECTIVES`. Directives:

  not run: REASON              the block is not run; the reason, the rest of the line, is
                               required
  servers                      each command starts a server that runs until stopped (implied
                               when every command of a shell block runs qelta-hub or
                               qelta-proxy in the foreground)
  hub [ADDRESS] [OPTIONS]      a qelta-hub the block talks to (default: one on 127.0.0.1);
                               may be given more than once
  interrupt after SECONDS      the program is sent SIGINT after SECONDS and must end cleanly
                               (exit status 0, or 130 for a program that reports the stop)

A Markdown block is run when its language is sh, c, cpp or python; text, cmake and other
languages are shown, not run, and a block without a language is refused, so that no example
goes unrun unseen. A page's blocks are shell commands in section 1 and C in section 3.
"""

import re
from dataclasses import dataclass, field
from pathlib import Path

RUN_LANGUAGES = {"sh", "c", "cpp", "python"}
SHOWN_LANGUAGES = {"text", "cmake"}
MARKDOWN_DIRECTIVES = re.compile(r"^<!--\s*example:\s*(.*?)\s*-->\s*$")
PAGE_DIRECTIVES = re.compile(r"^;\s*example:\s*(.*?)\s*$")


class ExampleError(Exception):
    """A block the runner cannot classify, or a directive it does not know."""


@dataclass
class Hub:
    address: str = "127.0.0.1"
    options: list = field(default_factory=list)


@dataclass
class Example:
    file: Path
    line: int  # of the first line of the block's text, counted from 1
    language: str
    text: str
    not_run: str = ""  # the reason, when the block is not run
    servers: bool = False
    hubs: list = field(default_factory=list)
    interrupt_after: float = 0.0

    @property
    def where(self):
        return f"{self.file.name}:{self.line}"


def parse_directives(example, text):
    text, marker, reason = text.partition("not run")
    if marker:
        example.not_run = reason.lstrip(":").strip()
        if not example.not_run:
            raise ExampleError(f"{example.where}: 'not run' needs a reason")
    for directive in (d.strip() for d in text.split(";") if d.strip()):
        if directive == "servers":
            example.servers = True
        elif directive.split()[0:1] == ["hub"]:
            words = directive.split()[1:]
            hub = Hub()
            if words and re.fullmatch(r"\d+\.\d+\.\d+\.\d+", words[0]):
                hub.address = words.pop(0)
            hub.options = words
            example.hubs.append(hub)
        elif m := re.fullmatch(r"interrupt after (\d+(?:\.\d+)?)", directive):
            example.interrupt_after = float(m.group(1))
        else:
            raise ExampleError(f"{example.where}: unknown directive '{directive}'")


def markdown_examples(path):
    """The runnable blocks of a Markdown file, and those marked as not run."""
    path = Path(path)
    lines = path.read_text(encoding="utf-8").splitlines()
    examples, number = [], 0
    while number < len(lines):
        fence = re.match(r"^(\s*)```(\S*)\s*$", lines[number])
        if not fence:
            number += 1
            continue
        start = number
        end = next((i for i in range(start + 1, len(lines))
                    if lines[i].strip() == "```"), None)
        if end is None:
            raise ExampleError(f"{path.name}:{start + 1}: the block is never closed")
        language = fence.group(2)
        if not language:
            raise ExampleError(f"{path.name}:{start + 1}: a block without a language; say "
                               f"which (sh, c, cpp, python to run it; text or cmake to show it)")
        previous = lines[start - 1] if start > 0 else ""
        directives = MARKDOWN_DIRECTIVES.match(previous)
        example = Example(path, start + 2, language,
                          "\n".join(l[len(fence.group(1)):] for l in lines[start + 1:end]))
        if directives:
            parse_directives(example, directives.group(1))
        if language in RUN_LANGUAGES:
            examples.append(example)
        elif directives:
            raise ExampleError(f"{example.where}: directives on a {language} block, which is "
                               f"never run")
        elif language not in SHOWN_LANGUAGES:
            raise ExampleError(f"{example.where}: a {language} block; the runner knows "
                               f"{sorted(RUN_LANGUAGES | SHOWN_LANGUAGES)}")
        number = end + 1
    return examples


def page_examples(path):
    """The literal blocks of a page source's EXAMPLES (or EXAMPLE) section."""
    path = Path(path)
    section = re.search(r"\.([1-9])\.scd$", path.name).group(1)
    language = {"1": "sh", "3": "c"}.get(section)
    lines = path.read_text(encoding="utf-8").splitlines()
    examples, in_examples, number = [], False, 0
    while number < len(lines):
        line = lines[number]
        if line.startswith("# "):
            in_examples = line[2:].strip() in ("EXAMPLES", "EXAMPLE")
        elif in_examples and line.strip() == "```":
            end = next((i for i in range(number + 1, len(lines))
                        if lines[i].strip() == "```"), None)
            if end is None:
                raise ExampleError(f"{path.name}:{number + 1}: the block is never closed")
            if language is None:
                raise ExampleError(f"{path.name}:{number + 1}: examples of section {section} "
                                   f"have no language the runner knows")
            # scdoc writes a backslash as "\\" inside literal blocks too.
            text = "\n".join(lines[number + 1:end]).replace("\\\\", "\\")
            example = Example(path, number + 2, language, text)
            directives = PAGE_DIRECTIVES.match(lines[number - 1]) if number else None
            if directives:
                parse_directives(example, directives.group(1))
            examples.append(example)
            number = end
        number += 1
    return examples


def examples_of(path):
    path = Path(path)
    return page_examples(path) if path.name.endswith(".scd") else markdown_examples(path)
