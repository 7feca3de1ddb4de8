"""A benchmark's section of the performance documents, written in place between its markers."""

import re

DOCUMENTS = ("docs/performance-notes.md", "docs/performance.md")


def write_section(name, section, paths=DOCUMENTS):
    """Puts `section` (which begins with <!-- name --> and ends with <!-- /name -->) where the
    section of that name stands in each document, or at its end when it has none yet; prints it."""
    for path in paths:
        with open(path) as file:
            text = file.read()
        if f"<!-- {name} -->" in text:
            text = re.sub(rf"<!-- {re.escape(name)} -->.*?<!-- /{re.escape(name)} -->", lambda _: section, text, flags=re.S)
        else:
            text = text.rstrip("\n") + "\n\n" + section + "\n"
        with open(path, "w") as file:
            file.write(text)
    print(section)
