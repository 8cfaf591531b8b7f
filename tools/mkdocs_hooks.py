"""MkDocs hooks of the documentation site (mkdocs.yml names this file).

A `|` inside a code span of a table cell is written `\\|` in the pages, since GitHub would split
the cell there otherwise; Python-Markdown does not split cells inside code spans and would show
the backslash, so the site gets the plain `|` there.
"""

import re

CODE_SPAN = re.compile(r"`[^`\n]*`")


def on_page_markdown(markdown, **kwargs):
    lines, fenced = [], False
    for line in markdown.split("\n"):
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and line.startswith("|"):
            line = CODE_SPAN.sub(lambda m: m[0].replace("\\|", "|"), line)
        lines.append(line)
    return "\n".join(lines)
