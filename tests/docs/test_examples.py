"""Every example of the documents in PELK_EXAMPLE_DOCS (":"-separated: Markdown files and manual
page sources) runs as written against simulated hubs on PELK_EXAMPLE_NET.x (three octets), or
is marked as not run with a reason. A failure names the example's file and line.

PELK_SOURCE_DIR and PELK_BUILD_DIR are the trees, PELK_LIBRARY the built libpelkqelta.so;
examples that use the Python package are skipped, saying so, when the build has none (sanitizer
builds). PELK_C_COMPILER, PELK_CXX_COMPILER and PELK_SANITIZE say how C and C++ examples are
built."""

import os
import re
from pathlib import Path

import pytest

from doc_examples import ExampleError, examples_of, markdown_examples, page_examples
from example_runner import Addresses, Environment, Failure, record_session, run_example

DOCUMENTS = [Path(p) for p in os.environ.get("PELK_EXAMPLE_DOCS", "").split(":") if p]
NET = os.environ.get("PELK_EXAMPLE_NET", "127.162.0")


def collect():
    examples = []
    for document in DOCUMENTS:
        examples.extend(examples_of(document))
    return examples


EXAMPLES = collect() if DOCUMENTS else []


@pytest.fixture(scope="module")
def environment(tmp_path_factory):
    environment = Environment(os.environ["PELK_SOURCE_DIR"], os.environ["PELK_BUILD_DIR"],
                              os.environ["PELK_LIBRARY"],
                              any(Path(os.environ["PELK_BUILD_DIR"], "python",
                                       "pelkqelta").glob("_pelkqelta*.so")),
                              tmp_path_factory.mktemp("examples"))
    return environment


@pytest.fixture(scope="module")
def session_file(environment):
    directory = environment.directory_for("recording")
    record_session(environment, directory, Addresses(NET))
    return directory / "session.pcapng"


def uses_python_package(example):
    return example.language == "python" or re.search(r"python3 -m pelkqelta|PYTHONPATH",
                                                     example.text)


@pytest.mark.parametrize("example", EXAMPLES, ids=[e.where for e in EXAMPLES])
def test_example_runs_as_written(example, environment, session_file):
    if example.not_run:
        pytest.skip(f"{example.where} is not run: {example.not_run}")
    if uses_python_package(example) and not environment.python_package:
        pytest.skip(f"{example.where} uses the Python package, which this build leaves out")
    directory = environment.directory_for(example.where.replace(":", "-"))
    (directory / "session.pcapng").symlink_to(session_file)
    try:
        run_example(example, environment, directory, Addresses(NET))
        return
    except Failure as failure:
        message = str(failure)
    pytest.fail(f"{message}\n\nThe example ({example.where}):\n{example.text}", pytrace=False)


def test_the_documents_have_examples():
    assert DOCUMENTS, "PELK_EXAMPLE_DOCS names no document"
    for document in DOCUMENTS:
        assert document.is_file(), f"{document} does not exist"
    assert EXAMPLES, "no example found in " + ", ".join(map(str, DOCUMENTS))


# How blocks are found: everything runnable is run unless marked, and a mark needs a reason.
@pytest.mark.parametrize("text, found, problem", [
    ("```sh\nqelta config get\n```\n", [("sh", 2, "")], None),
    ("<!-- example: not run: opens an editor -->\n```sh\n$EDITOR x\n```\n",
     [("sh", 3, "opens an editor")], None),
    ("```text\noutput\n```\n```cpp\nint main() {}\n```\n", [("cpp", 5, "")], None),
    ("<!-- example: not run -->\n```sh\nx\n```\n", None, "'not run' needs a reason"),
    ("```\nqelta\n```\n", None, "a block without a language"),
    ("```bash\nqelta\n```\n", None, "a bash block"),
    ("<!-- example: sometimes -->\n```sh\nx\n```\n", None, "unknown directive 'sometimes'"),
    ("```sh\nqelta\n", None, "the block is never closed"),
])
def test_markdown_blocks_are_found_or_refused(tmp_path, text, found, problem):
    path = tmp_path / "doc.md"
    path.write_text(text)
    if problem:
        with pytest.raises(ExampleError, match=re.escape(problem)):
            markdown_examples(path)
    else:
        assert [(e.language, e.line, e.not_run) for e in markdown_examples(path)] == found


def test_page_examples_come_from_the_examples_section_only(tmp_path):
    path = tmp_path / "tool.1.scd"
    path.write_text("tool(1)\n\n# SYNOPSIS\n\n```\ntool --help\n```\n\n# EXAMPLES\n\n"
                    "```\ntool a\n```\n\n; example: servers\n```\ntool serve\n```\n\n"
                    "# SEE ALSO\n")
    examples = page_examples(path)
    assert [(e.language, e.line, e.text, e.servers) for e in examples] == [
        ("sh", 12, "tool a", False), ("sh", 17, "tool serve", True)]
