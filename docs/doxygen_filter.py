#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Doxygen's input filter: reads a header's plain comments as its documentation.

The headers are written for people, in plain C and C++ comments; this filter
gives Doxygen the same text in its own form, so each header stays the one
source and carries no markup. Every line stays on its line number.

- The file's first comment documents the file.
- A comment on lines of its own documents what follows it; directly above
  several top-level declarations (no blank line between), each of them.
- A comment after code on the same line, with its continuation lines in the
  same column, documents that code: a field, an enum value, a macro.
- A section banner, "/* ---- N. Title ----", opens a group of the reference
  that lasts until the next banner.
Usage: doxygen_filter.py HEADER (Doxyfile's FILTER_PATTERNS passes the path).
"""

import os
import re
import sys

BANNER = re.compile(r"^/\* -{2,} (\d+)\. (.*?)[\s-]*(\*/)?\s*$")
DIRECTIVE = re.compile(r"^\s*#")
CONDITIONAL = re.compile(r"^\s*#\s*(if|ifdef|ifndef|else|elif|endif)\b")
SPDX = re.compile(r"^\s*(/\*|//)\s*SPDX-License-Identifier:.*$")
DECLARATION = re.compile(r"^\s*(SERVERLIB_API|typedef|struct|class|enum|template)\b")


def plain_comment(line):
    """The column of a plain (non-Doxygen) comment opening `line`, or None."""
    text = line.lstrip()
    for mark, doc in (("/*", "/**"), ("//", "///")):
        if text.startswith(mark) and not text.startswith(doc):
            return len(line) - len(text)
    return None


def trailing_comment(line):
    """The column of a plain comment that follows code on `line`, or None."""
    for mark, doc in (("//", "///"), ("/*", "/**")):
        at = line.find(mark)
        if at > 0 and line[:at].strip() and not line.startswith(doc, at) and line.count('"', 0, at) % 2 == 0:
            if not (DIRECTIVE.match(line) and not line.lstrip().startswith("#define")):
                return at
    return None


def block_end(lines, start, column):
    """The last line of the comment that opens at `column` of line `start`."""
    if lines[start].startswith("//", column):
        end = start
        while end + 1 < len(lines) and plain_comment(lines[end + 1]) is not None \
                and lines[end + 1].lstrip().startswith("//"):
            end += 1
        return end
    end = start
    while "*/" not in lines[end][column + 2 if end == start else 0:]:
        end += 1
    return end


def later_declarations(lines, end):
    """The last lines of the second and later top-level declarations that
    follow line `end` with no blank line or other comment between."""
    starts, ends = 0, []
    for j in range(end + 1, len(lines)):
        line = lines[j]
        # A conditional ends the run too: the preprocessor may drop its lines.
        if not line.strip() or line.lstrip().startswith(("/*", "//", "}")) or CONDITIONAL.match(line):
            break
        if not line[0].isspace() and not line.startswith(("#", "template")):
            starts += 1
        if starts >= 2 and line.rstrip().endswith(";"):
            ends.append(j)
    return ends


def comment_text(lines, start, end, column):
    """The words of the comment on lines start..end, on one line."""
    words = [lines[start][column + 2:]] + lines[start + 1:end + 1]
    words = [re.sub(r"^\s*(\*(?!/)|//)?", "", w).replace("*/", "").strip() for w in words]
    return " ".join(w for w in words if w)


def convert(lines, name):
    # A licence tag is for tools, not readers: it reads as a blank line.
    lines = ["" if SPDX.match(line) else line for line in lines]
    out = list(lines)
    first = True
    group_open = False
    i = 0
    while i < len(lines):
        line = lines[i]
        column = plain_comment(line)
        if column is None:
            at = trailing_comment(line)
            if at is not None:
                first = False
                # Edits go to out[i], which may already end with a closing mark.
                out[i] = out[i][:at + 2] + ("/<" if line.startswith("//", at) else "*<") + out[i][at + 2:]
                # Continuation lines of a trailing // comment sit in its column.
                while i + 1 < len(lines) and plain_comment(lines[i + 1]) == at and lines[i + 1].startswith("//", at):
                    i += 1
                    out[i] = out[i][:at] + "///<" + out[i][at + 2:]
            elif DECLARATION.match(line) or DIRECTIVE.match(line):
                first = False
            i += 1
            continue
        end = block_end(lines, i, column)
        mark = lines[i][column:column + 2]
        doc = "/**" if mark == "/*" else "///"
        rest = lines[i][column + 2:]
        banner = BANNER.match(lines[i])
        if first:
            # "name.h - what it is" already names the file.
            text = re.sub(r"^\s*" + re.escape(name) + r"\s+-\s+", "", rest)
            out[i] = lines[i][:column] + f"{doc} @file {name} " + text.lstrip()
        elif banner:
            lead = "/** @} */ " if group_open else ""
            out[i] = f"{lead}/** @defgroup section{banner.group(1)} {banner.group(1)}. {banner.group(2)}"
            if banner.group(3):
                # A group's title is the rest of its line, so the mark that
                # opens it goes on the next line, blank after every banner.
                if i + 1 < len(lines) and not lines[i + 1].strip():
                    out[i + 1] = " * @{ */"
                else:
                    out[i] += " */"
            else:
                out[end] = out[end].replace("*/", "@{ */", 1)
            group_open = True
        else:
            out[i] = lines[i][:column] + doc + rest
            if column == 0:
                # The later declarations of a run the comment sits above get
                # the same words, on their own line, where they carry none.
                text = comment_text(lines, i, end, column)
                for j in later_declarations(lines, end):
                    if trailing_comment(lines[j]) is None:
                        out[j] += f" /**< {text} */"
        if mark == "//":
            for j in range(i + 1, end + 1):
                at = plain_comment(lines[j])
                out[j] = lines[j][:at] + "///" + lines[j][at + 2:]
        first = False
        i = end + 1
    if group_open:
        # Closed on the last declaration, ahead of the include guard's end.
        last = max(j for j, line in enumerate(lines) if DECLARATION.match(line))
        out[last] += " /** @} */"
    return out


def main():
    path = sys.argv[1]
    with open(path) as f:
        lines = f.read().split("\n")
    sys.stdout.write("\n".join(convert(lines, os.path.basename(path))))


if __name__ == "__main__":
    main()
