"""The rows of the command list (include/pelkqelta/detail/command_list.hpp) read as Python
dicts, for the documentation written from it.

    requests(path) -> [{"NAME": "GET_CONFIG", "code": 1, "name": "get configuration", ...}]

The keys are the columns the list describes; strings lose their quotes, codes become ints.
"""

import re
from pathlib import Path

REQUEST_COLUMNS = ["NAME", "code", "name", "Reply", "Request", "Answer", "Kind", "ReadBack",
                   "c_function", "cpp_method", "py_method", "argument", "cli", "summary",
                   "cli help"]
# A C string literal or a run of anything but commas, parentheses and quotes.
FIELD = re.compile(r'\s*("(?:[^"\\]|\\.)*"|[^,()"]+?)\s*(?:,|$)')


def macro_body(text, macro):
    """The text of `macro`'s definition, its line continuations joined."""
    start = text.index(f"#define {macro}(X)")
    lines = []
    for line in text[start:].splitlines()[1:]:
        lines.append(line.rstrip().removesuffix("\\"))
        if not line.rstrip().endswith("\\"):
            break
    return " ".join(lines)


def rows(body, columns):
    """Each X(...) of `body` as a dict of `columns`."""
    found = []
    for match in re.finditer(r"X\(((?:[^()\"]|\"(?:[^\"\\]|\\.)*\")*)\)", body):
        fields = [f.group(1) for f in FIELD.finditer(match.group(1)) if f.group(1)]
        if len(fields) != len(columns):
            raise ValueError(f"a row of {len(fields)} columns, not {len(columns)}: {fields}")
        row = {}
        for column, field in zip(columns, fields):
            if field.startswith('"'):
                row[column] = field[1:-1]
            elif column == "code":
                row[column] = int(field, 0)
            else:
                row[column] = field
        found.append(row)
    return found


def requests(path):
    return rows(macro_body(Path(path).read_text(), "PELKQELTA_REQUESTS"), REQUEST_COLUMNS)
