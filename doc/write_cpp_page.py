"""Writes pelkqelta-cpp(3), the manual page of the C++ interface, from the XML that Doxygen writes
from the public headers: the very comments the HTML reference shows, so the page and the
reference say the same and neither can fall behind the headers.

    write_cpp_page.py XML_DIR PAGE VERSION COMMAND_LIST

Every public class of namespace pelkqelta gets a subsection with its description and its public
members; Hub's calls, which its header expands from the command list (COMMAND_LIST, the header
pelkqelta/detail/command_list.hpp), are written from the list's rows and their summaries. The
namespace's own constants and functions, those of pelkqelta::kind among them, come after. Internal namespaces (detail) are left out, as the reference leaves them undocumented.
"""

import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import command_rows
from roff_text import Roff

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


def write_members(page, definition, sections):
    for section in definition.findall("sectiondef"):
        if section.get("kind") not in sections:
            continue
        for member in section.findall("memberdef"):
            # Deleted copies and the like carry no comment; the class text says what they mean.
            if not documented(member) or "=delete" in (member.findtext("argsstring") or ""):
                continue
            page.term(signature(member))
            describe(page, member)


def hub_call_signatures(row):
    """[(signature, description)] of the Hub calls that `row` of the command list makes."""
    method, summary = row["cpp_method"], row["summary"] + "."
    if row["Kind"] == "Read":
        returned = "std::array< uint8_t, 92 >" if row["Reply"] == "Record" else row["Answer"]
        return [(f"{returned} pelkqelta::Hub::{method}()", summary)]
    if row["Kind"] == "Write":
        return [(f"void pelkqelta::Hub::{method}(const {row['Request']} &{row['argument']})",
                 summary)]
    if row["Kind"] == "Switch":
        return [(f"void pelkqelta::Hub::{verb}_{method}()", f"Asks the hub to {verb} {method}.")
                for verb in ("start", "stop")]
    return [(f"void pelkqelta::Hub::{method}()", summary)]


def main(xml_dir, output, version, command_list):
    xml_dir = Path(xml_dir)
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
        write_members(page, definition, MEMBER_SECTIONS)
        if inner.text == "pelkqelta::Hub":
            for row in command_rows.requests(command_list):
                for term, text in hub_call_signatures(row):
                    page.term(term)
                    page.paragraph(text)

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
