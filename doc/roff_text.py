"""A manual page written as man(7) roff, for the pages generated from the interfaces' own
documentation (write_cpp_page.py, write_python_page.py): sections, subsections, filled
paragraphs, tagged paragraphs and literal blocks, with every character escaped so that no text
can turn into a request."""

import datetime
import os


def escaped(text):
    """`text` as roff prints it: backslashes and hyphens escaped, no request at a line start."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\n".join("\\&" + line if line.startswith((".", "'")) else line
                     for line in text.split("\n"))


def bold(text):
    return f"\\fB{escaped(text)}\\fR"


def code_text(element):
    """The text of a Doxygen code element, its <sp/> elements as spaces."""
    parts = [element.text or ""]
    for child in element:
        parts.append(" " if child.tag == "sp" else code_text(child))
        parts.append(child.tail or "")
    return "".join(parts)


class Roff:
    def __init__(self, title, section, version, manual):
        # The build's own date unless SOURCE_DATE_EPOCH fixes it, as reproducible builds do.
        epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0")) or None
        day = (datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc) if epoch
               else datetime.datetime.now(datetime.timezone.utc)).strftime("%Y-%m-%d")
        self.lines = [f'.TH "{title}" "{section}" "{day}" "pelkqelta {version}" "{manual}"',
                      ".nh", ".ad l"]
        self.in_term = False  # whether paragraphs go on indented under a term
        self.right_after_term = False

    def section(self, title):
        self.lines.append(f'.SH "{title}"')
        self.in_term = False

    def subsection(self, title):
        self.lines.append(f'.SS "{escaped(title)}"')
        self.in_term = False

    def text(self, text):
        """A line of text in the running paragraph."""
        text = " ".join(text.split())
        if text:
            self.lines.append(escaped(text))

    def paragraph(self, text):
        """A filled paragraph; under a term, the term's body."""
        text = " ".join(text.split())
        if text:
            self._start_paragraph()
            self.lines.append(escaped(text))

    def _start_paragraph(self):
        # Within a tagged paragraph a .PP would end the indent; .IP keeps it. The first
        # paragraph after a term is the tag's own body.
        if not self.right_after_term:
            self.lines.append(".IP" if self.in_term else ".PP")
        self.right_after_term = False

    def term(self, term):
        """A tagged paragraph: `term` in bold, then what paragraphs follow, indented."""
        self.lines.extend([".TP", bold(" ".join(term.split()))])
        self.in_term = True
        self.right_after_term = True  # the first paragraph is the tag's own body

    def literal(self, lines):
        if self.in_term:
            self._start_paragraph()
            self.lines.append(".nf")
        else:
            self.lines.extend([".PP", ".RS 4", ".nf"])
        self.lines.extend(escaped(line) if line else "" for line in lines)
        self.lines.extend([".fi"] if self.in_term else [".fi", ".RE"])

    def bullets(self, items):
        for item in items:
            self.lines.extend([".IP \\(bu 2", escaped(" ".join(item.split()))])

    def definition(self, term, text):
        """A term on a line of its own, `text` indented under it."""
        self.lines.extend([".TP", escaped(" ".join(term.split())), ".br",
                           escaped(" ".join(text.split()))])

    def references(self, pages):
        self.lines.extend([".PP", ", ".join(bold(p.split("(")[0]) + "(" + p.split("(")[1]
                                            for p in pages)])

    # Doxygen's description XML: paragraphs holding inline text, lists, code and notes.
    def description(self, element):
        for para in element.findall("para"):
            self._para(para)

    def _para(self, para):
        inline = [para.text or ""]

        def flush():
            self.paragraph("".join(inline))
            inline.clear()

        for child in para:
            if child.tag in ("itemizedlist", "orderedlist"):
                flush()
                self.bullets("".join(item.itertext()) for item in child.findall("listitem"))
            elif child.tag == "programlisting":
                flush()
                self.literal([code_text(line) for line in child.findall("codeline")])
            elif child.tag == "parameterlist":
                flush()
                for item in child.findall("parameteritem"):
                    names = ", ".join("".join(n.itertext()) for n in item.iter("parametername"))
                    text = "".join(item.find("parameterdescription").itertext())
                    self.lines.extend([".IP", escaped(f"{names}: " + " ".join(text.split()))])
            elif child.tag == "simplesect":
                flush()
                heading = {"return": "Returns", "note": "Note", "see": "See",
                           "warning": "Warning"}.get(child.get("kind"), "")
                for note in child.findall("para"):
                    text = " ".join("".join(note.itertext()).split())
                    self.lines.extend([".IP", escaped(f"{heading}: {text}" if heading else text)])
            else:
                inline.append("".join(child.itertext()))
            inline.append(child.tail or "")
        flush()

    def text_of_page(self):
        return "\n".join(self.lines) + "\n"
