"""The command line as `--help` shows it: the oracle the generated completions and manual pages are held to."""
import os
import re

from conftest import TAMSEL, run_tamsel

# The build folder of the binary under test (build/src/tamsel), where the generated documents are.
BUILD_DIR = os.environ.get("TAMSEL_BUILD_DIR") or os.path.dirname(os.path.dirname(TAMSEL))
ENTRY = re.compile(r"^  (\S+)")


def help_sections(*words):
    """{section title: [first word of each entry]} of `tamsel WORDS --help`."""
    r = run_tamsel(*words, "--help")
    assert r.status == 0, r.err
    sections, current = {}, None
    for line in r.out.splitlines():
        if line.endswith(":") and not line.startswith(" "):
            current = sections.setdefault(line[:-1], [])
        elif current is not None and (m := ENTRY.match(line)):
            current.append(m.group(1))
    return sections


def option_words(*words):
    """Every option word `tamsel WORDS --help` lists ("-o", "--output", ...)."""
    found = []
    for entry in help_sections(*words).get("Options", []):
        found += [w for w in re.sub(r"[<=].*", "", entry).split(",") if w]
    return found


def commands():
    """Every command path (tuple of words) below the top, depth first."""
    paths, todo = [], [()]
    while todo:
        path = todo.pop(0)
        for word in help_sections(*path).get("Subcommands", []):
            paths.append(path + (word,))
            if word != "help":
                todo.append(path + (word,))
    return paths
