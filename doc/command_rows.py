"""The rows of the command list (pelkqelta/detail/command_list.hpp) for Python: the C
preprocessor expands the list with every column turned into a string, so what Python reads is
exactly what the C and C++ code expands.

    command_rows.py INCLUDE_DIR [COMPILER]    prints the rows as JSON

rows(include_dir, compiler) gives one dict per request, with the columns by name ("name",
"code", "text", "reply", "request", "answer", "kind", "read_back", "c_function", "cpp_method",
"py_method", "argument", "cli", "summary", "cli_help"): texts without their quotes, the code a
number, and None where a column names nothing.
"""

import json
import os
import subprocess
import sys

COLUMNS = ["name", "code", "text", "reply", "request", "answer", "kind", "read_back",
           "c_function", "cpp_method", "py_method", "argument", "cli", "summary", "cli_help"]
TEXTS = {"text", "cli", "summary", "cli_help"}
NAMING = {"request", "answer", "read_back", "argument"}

# Each row becomes one line: a JSON array of the columns as the preprocessor stringizes them.
EXPANSION = """#include <pelkqelta/detail/command_list.hpp>
#define PELK_ROW_AS_JSON(%s) [%s]
PELKQELTA_REQUESTS(PELK_ROW_AS_JSON)
""" % (", ".join(COLUMNS), ", ".join("#" + c for c in COLUMNS))


def rows(include_dir, compiler=None):
    compiler = compiler or os.environ.get("CC", "cc")
    expanded = subprocess.run([compiler, "-E", "-P", "-x", "c", "-I", str(include_dir), "-"],
                              input=EXPANSION, capture_output=True, text=True, check=True)
    # The rows' expansions follow each other on one line: "[...] [...]".
    found = []
    for text in expanded.stdout.replace("] [", "]\n[").split("\n"):
        if not text.startswith("["):
            continue
        row = dict(zip(COLUMNS, json.loads(text), strict=True))
        for column in TEXTS:
            row[column] = json.loads(row[column])
        for column in NAMING:
            if row[column] == "None":
                row[column] = None
        row["code"] = int(row["code"], 0)
        found.append(row)
    return found


if __name__ == "__main__":
    print(json.dumps(rows(*sys.argv[1:]), indent=1))
