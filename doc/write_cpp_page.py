"""Writes pelkqelta-cpp(3), the manual page of the C++ interface, from the XML that Doxygen writes
from the public headers: the very comments the HTML reference shows, so the page and the
reference say the same and neither can fall behind the headers.

    write_cpp_page.py XML_DIR PAGE VERSION INCLUDE_DIR [C_COMPILER]

Every public class of namespace pelkqelta gets a subsection with its description and its public
members; the namespace's own constants and functions, those of pelkqelta::kind among them, come
after. Internal namespaces (detail) are left out, as the reference leaves them undocumented.
A class that expands the command list (PELKQELTA_REQUESTS in INCLUDE_DIR's headers) has a call
per row that Doxygen does not see: those come from the rows themselves (command_rows.py, with
C_COMPILER's preprocessor), each with its signature and the row's summary, where the class
expands them.
"""

import re
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

from command_rows import rows as command_rows
from roff_text import Roff

EXPANSION = re.compile(r"^\s*PELKQELTA_REQUESTS\(\w+\)\s*$")
# What a Read returns for the answer the library fills: the record is handed over as its bytes.
READ_RESULTS = {"DeviceInfo": "std::array< uint8_t, 92 >"}

MEMBER_SECTIONS = ["public-type", "public-func", "public-static-func", "public-attrib",
                   "public-static-attrib"]
NAMESPACE_SECTIONS = ["enum", "typedef", "var", "func"]


def compound(xml_dir, refid):
    return ET.parse(xml_dir / f"{refid}.xml").getroot().find("compounddef")


def describe(page, element):
    """The brief and detailed description of `element` as paragraphs."""
    for part in ("briefdescription", "detaileddescription"):
        found = element.find(part)
        if found is not None:
            page.description(found)


def signature(member):
    kind = member.get("kind")
    name = member.findtext("name")
    if kind == "enum":
        values = ", ".join(v.findtext("name") for v in member.findall("enumvalue"))
        return f"enum {name} {{ {values} }}"
    if kind == "typedef":
        return member.findtext("definition")
    text = member.findtext("definition") or name
    text += member.findtext("argsstring") or ""
    return text.replace("pelkqelta::", "") if kind != "function" else text


def documented(member):
    text = "".join(member.find("briefdescription").itertext()).strip()
    text += "".join(member.find("detaileddescription").itertext()).strip()
    return bool(text)


def call_signatures(owner, row):
    """The C++ declarations of one row's calls in class `owner`, as Doxygen writes them."""
    method = f"{owner}::{row['cpp_method']}"
    if row["kind"] == "Read":
        return [f"{READ_RESULTS.get(row['answer'], row['answer'])} {method}()"]
    if row["kind"] == "Write":
        return [f"void {method}(const {row['request']} &{row['argument']})"]
    if row["kind"] == "Switch":
        return [f"void {owner}::{way}_{row['cpp_method']}()" for way in ("start", "stop")]
    return [f"void {method}()"]


def expansion_line(include_dir, definition):
    """The line at which the class expands the command list into its calls, or None."""
    location = definition.find("location")
    if include_dir is None or location is None or location.get("bodystart") is None:
        return None
    lines = (Path(include_dir) / location.get("file")).read_text().splitlines()
    first, last = int(location.get("bodystart")), int(location.get("bodyend"))
    found = [n for n in range(first, min(last, len(lines)) + 1) if EXPANSION.match(lines[n - 1])]
    return found[0] if found else None


def write_calls(page, owner, rows):
    for row in rows:
        for declaration in call_signatures(owner, row):
            page.term(declaration)
            page.paragraph(row["summary"] + ".")


def write_members(page, definition, sections, calls=None):
    """The documented members of `sections`; `calls`, (line, owner, rows), puts the command
    list's calls among the public functions before the first one declared after that line."""
    for section in definition.findall("sectiondef"):
        if section.get("kind") not in sections:
            continue
        for member in section.findall("memberdef"):
            # Deleted copies and the like carry no comment; the class text says what they mean.
            if not documented(member) or "=delete" in (member.findtext("argsstring") or ""):
                continue
            line = int(member.find("location").get("line", "0"))
            if calls and section.get("kind") == "public-func" and line > calls[0]:
                write_calls(page, *calls[1:])
                calls = None
            page.term(signature(member))
            describe(page, member)
        if calls and section.get("kind") == "public-func":
            write_calls(page, *calls[1:])
            calls = None


def main(xml_dir, output, version, include_dir=None, compiler=None):
    xml_dir = Path(xml_dir)
    rows = command_rows(include_dir, compiler) if include_dir else []
    index = ET.parse(xml_dir / "index.xml").getroot()
    refids = {(c.get("kind"), c.findtext("name")): c.get("refid") for c in index.findall("compound")}
    namespace = compound(xml_dir, refids["namespace", "pelkqelta"])
    header = compound(xml_dir, refids["file", "pelkqelta.hpp"])

    page = Roff("PELKQELTA-CPP", 3, version, "Library Functions Manual")
    page.section("NAME")
    page.text("pelkqelta-cpp - the C++ interface of libpelkqelta: Hub, Session and their types")
    page.section("SYNOPSIS")
    page.literal(["#include <pelkqelta.hpp>", "",
                  "c++ -std=c++17 app.cpp $(pkg-config --cflags --libs pelkqelta)"])
    page.section("DESCRIPTION")
    describe(page, header)
    page.paragraph("The interface is header-only (C++17) and calls nothing but the C interface "
                   "of libpelkqelta(3). What follows is written from the comments of the "
                   "headers, as the HTML reference is.")

    page.section("CLASSES")
    for inner in namespace.findall("innerclass"):
        if inner.get("prot") != "public":
            continue
        definition = compound(xml_dir, inner.get("refid"))
        page.subsection(f"{definition.get('kind')} {inner.text}")
        describe(page, definition)
        line = expansion_line(include_dir, definition)
        write_members(page, definition, MEMBER_SECTIONS,
                      (line, inner.text, rows) if line is not None else None)

    page.section("CONSTANTS AND FUNCTIONS")
    write_members(page, namespace, NAMESPACE_SECTIONS)
    for inner in namespace.findall("innernamespace"):
        if inner.text.endswith("::detail"):
            continue
        nested = compound(xml_dir, inner.get("refid"))
        page.subsection(f"namespace {inner.text}")
        describe(page, nested)
        write_members(page, nested, NAMESPACE_SECTIONS)

    page.section("SEE ALSO")
    page.references(["libpelkqelta(3)", "pelkqelta-python(7)", "qelta-hub(1)"])
    Path(output).parent.mkdir(parents=True, exist_ok=True)
    Path(output).write_text(page.text_of_page(), encoding="utf-8")


if __name__ == "__main__":
    main(*sys.argv[1:])
