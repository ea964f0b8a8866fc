"""Every export of the version script has a manual page whose synopsis matches the header.

PELK_MAN_DIR holds the generated pages (man3/), PELK_VERSION_SCRIPT and PELK_HEADER are the
library's version script and public header.
"""

import os
import re
from pathlib import Path

import pytest

from man_page import Page

MAN3 = Path(os.environ["PELK_MAN_DIR"]) / "man3"
OVERVIEW = "libpelkqelta.3"
FUNCTION_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "RETURN VALUE", "ERRORS", "EXAMPLE",
                     "SEE ALSO"]


def exports():
    script = Path(os.environ["PELK_VERSION_SCRIPT"]).read_text()
    global_part = script.split("global:", 1)[1].split("local:", 1)[0]
    return sorted(name for name in re.findall(r"(\w+)\s*;", global_part))


def normalised(declaration):
    text = " ".join(declaration.split())
    text = re.sub(r"\s*\*\s*", "*", text)
    return re.sub(r"\s*([(),;])\s*", r"\1", text)


def header_declarations():
    """Each export's declaration and the callback type, normalised, by name."""
    text = Path(os.environ["PELK_HEADER"]).read_text()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    found = {}
    for declaration in re.findall(r"(?m)^QELTA_API\s+([^;]*;)", text):
        name = re.search(r"(\w+)\s*\(", declaration).group(1)
        found[name] = normalised(declaration)
    callback = re.search(r"typedef\s+void\s*\(\s*\*\s*(\w+)\s*\)[^;]*;", text)
    found[callback.group(1)] = normalised(callback.group(0))
    return found


EXPORTS = exports()
DECLARATIONS = header_declarations()


def page_of(name):
    """The page `man 3 name` shows, following a name page to the page it sources."""
    path = MAN3 / f"{name}.3"
    if not path.exists():
        return None
    page = Page(path)
    target = page.sourced_page()
    return Page(target) if target else page


def test_the_version_script_and_the_header_agree():
    assert sorted(set(DECLARATIONS) - {"qelta_sample_callback"}) == EXPORTS


@pytest.mark.parametrize("name", EXPORTS)
def test_every_export_has_a_page_that_declares_it(name):
    page = page_of(name)
    assert page is not None, f"no page {name}(3)"
    assert name in page.names(), f"{page.path.name} does not name {name} in its NAME section"
    synopsis = normalised("\n".join(page.literal_blocks("SYNOPSIS")))
    assert DECLARATIONS[name] in synopsis, (
        f"{page.path.name}: the synopsis does not declare {name} as the header does:\n"
        f"  {DECLARATIONS[name]}")


# The C++ interface's page documents classes, not exports.
LAYER_PAGES = {"pelkqelta-cpp.3"}


def function_pages():
    return sorted(p.name for p in MAN3.glob("*.3")
                  if p.name != OVERVIEW and p.name not in LAYER_PAGES
                  and Page(p).sourced_page() is None)


@pytest.mark.parametrize("file_name", function_pages())
def test_a_function_page_documents_exports_only_and_has_every_section(file_name):
    page = Page(MAN3 / file_name)
    unknown = set(page.names()) - set(EXPORTS)
    assert not unknown, f"{file_name} documents functions the library does not export: {unknown}"
    missing = [s for s in FUNCTION_SECTIONS if s not in page.sections]
    assert not missing, f"{file_name} lacks the sections {missing}"
    declared = set(re.findall(r"\b(qelta_\w+)\s*\(",
                              "\n".join(page.literal_blocks("SYNOPSIS"))))
    assert declared == set(page.names()), (
        f"{file_name}: NAME lists {sorted(page.names())}, SYNOPSIS declares {sorted(declared)}")


def test_the_overview_lists_every_export():
    text = (MAN3 / OVERVIEW).read_text()
    missing = [name for name in EXPORTS if not re.search(rf"\b{name}\b", text)]
    assert not missing, f"{OVERVIEW} does not list {missing}"
