"""pelkqelta-cpp(3) against the C++ headers: every public class of namespace pelkqelta has its
subsection, naming each documented public member, the namespace's documented constants and
functions are listed, and the page names no class the headers do not declare. The headers are
read here with a reading of their own, so a page that the build failed to bring up to date, or
a writer that drops what it does not understand, is seen.

A class that expands the command list (a line PELKQELTA_REQUESTS(X) in its body) declares the
calls of every row: those are read from the rows (doc/command_rows.py of PELK_SOURCE_DIR, with
the preprocessor of PELK_C_COMPILER).

PELK_CPP_PAGE is the generated page, PELK_INCLUDE_DIR the public headers' directory.
"""

import os
import re
import sys
from pathlib import Path

from man_page import Page, plain

sys.path.insert(0, str(Path(os.environ["PELK_SOURCE_DIR"]) / "doc"))
import command_rows  # noqa: E402  (from the source tree's doc/)

PAGE = Page(os.environ["PELK_CPP_PAGE"])
HEADERS = sorted(Path(os.environ["PELK_INCLUDE_DIR"]).glob("pelkqelta/*.hpp"))
EXPANSION = re.compile(r"^\s+PELKQELTA_REQUESTS\(\w+\)\s*$")
# The calls a row gives a class: a switch's pair start_X / stop_X, else the row's method.
ROW_CALLS = {name for row in command_rows.rows(os.environ["PELK_INCLUDE_DIR"],
                                               os.environ.get("PELK_C_COMPILER"))
             for name in ([f"start_{row['cpp_method']}", f"stop_{row['cpp_method']}"]
                          if row["kind"] == "Switch" else [row["cpp_method"]])}
CLASS = re.compile(r"^(class|struct) (\w+)\b(?!.*;\s*$)")
MEMBER_NAME = re.compile(r"(~?\w+)\s*\(")
FIELD_NAME = re.compile(r"(\w+)\s*(?:=[^=].*)?(?:\{\})?;")


def documented_after(previous, line):
    return (previous.strip().startswith("///") or previous.strip().endswith("*/")
            or "///<" in line)


def declarations():
    """{class name: set of documented public member names}, and the documented names at
    namespace level, outside the internal namespace detail."""
    classes, namespace_names = {}, set()
    for header in HEADERS:
        current, access, namespaces, previous = None, None, [], ""
        for line in header.read_text().splitlines():
            if opened := re.match(r"^namespace (\w+) \{", line):
                namespaces.append(opened.group(1))
            elif line.startswith("} // namespace"):
                namespaces.pop()
            elif namespaces not in (["pelkqelta"], ["pelkqelta", "kind"]):
                pass  # another library's namespace (std::hash) or the internal one
            elif current is None and (found := CLASS.match(line)):
                current, access = found.group(2), "public" if found.group(1) == "struct" else ""
                classes[current] = set()
            elif current is not None and line.startswith("};"):
                current = None
            elif current is not None and re.match(r"^  (public|private|protected):", line):
                access = line.strip()[:-1]
            elif current is not None and access == "public" and EXPANSION.match(line):
                classes[current] |= ROW_CALLS
            elif line.lstrip().startswith("template <") and line.rstrip().endswith(">"):
                continue  # the declaration follows on the next line
            elif current is not None and access == "public" and re.match(r"^    [^ /*]", line):
                if (documented_after(previous, line) and "= delete" not in line
                        and "operator" not in line):
                    # A member with an initialiser is named before its "=", whatever calls
                    # the initialiser makes.
                    initialised = re.match(r"^\s*(?:static )?(?:constexpr )?[\w:<>, ]+?\b(\w+)\s*=[^=]", line)
                    name = initialised or MEMBER_NAME.search(line) or FIELD_NAME.search(line)
                    if name:
                        classes[current].add(name.group(1))
            elif current is None and re.match(r"^(inline )?constexpr ", line):
                if documented_after(previous, line):
                    name = MEMBER_NAME.search(line) or re.search(r"(\w+)\s*=", line)
                    namespace_names.add(name.group(1))
            previous = line
    return classes, namespace_names


CLASSES, NAMESPACE_NAMES = declarations()


def text_of(lines):
    return plain("\n".join(lines)).replace("\\fB", "").replace("\\fR", "")


def class_sections():
    return {m.group(1): lines for title, lines in PAGE.subsections.items()
            if (m := re.match(r"(?:class|struct) pelkqelta::(\w+)$", title))}


def test_the_headers_were_read():
    assert {"Hub", "Session", "Error", "StreamId"} <= set(CLASSES), sorted(CLASSES)
    assert {"config", "set", "start_streaming", "poll", "on_samples"} <= CLASSES["Hub"], sorted(
        CLASSES["Hub"])


def test_every_class_has_its_section_and_no_other():
    documented = set(class_sections())
    assert documented == set(CLASSES), (
        f"classes without a section: {sorted(set(CLASSES) - documented)}; "
        f"sections of no class: {sorted(documented - set(CLASSES))}")


def test_every_documented_member_is_in_its_class_section():
    sections = class_sections()
    missing = {name: sorted(m for m in members
                            if not re.search(rf"(?<![\w~]){re.escape(m)}\b",
                                             text_of(sections.get(name, []))))
               for name, members in CLASSES.items()}
    missing = {name: members for name, members in missing.items() if members}
    assert not missing, f"members the page leaves out: {missing}"


def test_the_namespace_constants_and_functions_are_listed():
    text = text_of(PAGE.sections.get("CONSTANTS AND FUNCTIONS", []) + [
        line for title, lines in PAGE.subsections.items() if title.startswith("namespace ")
        for line in lines])
    missing = sorted(n for n in NAMESPACE_NAMES if not re.search(rf"\b{n}\b", text))
    assert NAMESPACE_NAMES and not missing, f"left out: {missing}"
