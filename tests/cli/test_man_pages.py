"""The manual pages tamsel-docgen writes at build time: clean roff, and every command and option in them."""
import glob
import os
import re
import subprocess

import pytest

from conftest import run_tamsel
from help_support import BUILD_DIR, commands, help_sections, option_words

MAN_DIR = os.path.join(BUILD_DIR, "docs", "man")
PAGES = sorted(glob.glob(os.path.join(MAN_DIR, "*.1")))
LEAVES = [p for p in commands() if "Subcommands" not in help_sections(*p)]


def plain(roff):
    """The words of a roff source, without font changes and escapes."""
    text = re.sub(r"\\f[BIR]", "", roff).replace("\\-", "-").replace("\\(aq", "'").replace("\\(dq", '"')
    return re.sub(r"\s+", " ", text)


def options_section(path):
    """The OPTIONS text that documents `tamsel PATH...`, from the page it belongs on."""
    # tamsel(1) documents the top level, and the top-level commands without a page of their own (help).
    page = "tamsel" if path in [(), ("help",)] else "tamsel-" + path[0]
    with open(os.path.join(MAN_DIR, page + ".1"), encoding="utf-8") as f:
        source = f.read()
    options = source.split("\n.SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0]
    parts = re.split(r'^\.SS "(.*)"$', options, flags=re.M)
    if len(parts) == 1 or path == ():
        return plain(parts[0])
    sections = {plain(parts[i]).strip(): parts[i + 1] for i in range(1, len(parts), 2)}
    return plain(sections[plain("tamsel " + " ".join(path))])


def test_there_is_a_page_for_tamsel_and_each_command_word():
    words = {p[0] for p in commands() if len(p) == 1 and p[0] != "help"}
    assert {os.path.basename(p) for p in PAGES} == {"tamsel.1"} | {f"tamsel-{w}.1" for w in words}


@pytest.mark.parametrize("page", PAGES, ids=os.path.basename)
def test_pages_render_without_a_warning(page):
    groff = subprocess.run(["groff", "-ww", "-man", "-Tutf8", "-z", page], capture_output=True, text=True)
    assert (groff.returncode, groff.stderr) == (0, "")
    man = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                         env={**os.environ, "MANWIDTH": "80"})
    assert (man.returncode, man.stderr) == (0, "")
    for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "EXAMPLES",
                    "SEE ALSO"]:
        assert f"\n{section}\n" in man.stdout
    # The whatis line that apropos and lintian read: "name - description".
    name = os.path.basename(page)[:-2]
    whatis = subprocess.run(["lexgrog", page], capture_output=True, text=True)
    assert whatis.stdout.startswith(f'{page}: "{name} - ') and whatis.returncode == 0


@pytest.mark.parametrize("path", [()] + LEAVES, ids=lambda p: " ".join(p) or "tamsel")
def test_every_option_and_positional_is_documented_under_its_command(path):
    section = options_section(path)
    sections = help_sections(*path)
    words = option_words(*path) + [re.sub(r"=.*", "", w) for w in sections.get("Positionals", [])]
    missing = [w for w in words if not re.search(rf"(?<![\w-]){re.escape(w)}(?![\w-])", section)]
    assert missing == []


def test_tamsel_1_lists_every_command():
    with open(os.path.join(MAN_DIR, "tamsel.1"), encoding="utf-8") as f:
        text = plain(f.read())
    assert [p for p in LEAVES if f"tamsel {' '.join(p)}" not in text] == []


def synopsis_of(path):
    """The SYNOPSIS lines of `tamsel PATH...` (all of tamsel(1)'s for the top level), as read."""
    page = "tamsel" if path == () else "tamsel-" + path[0]
    with open(os.path.join(MAN_DIR, page + ".1"), encoding="utf-8") as f:
        source = f.read()
    lines = [plain(b).strip() for b in source.split("\n.SH SYNOPSIS\n", 1)[1].split("\n.SH ", 1)[0].split("\n.br\n")]
    name = " ".join(("tamsel",) + path)
    return [b for b in lines if path == () or b == name or b.startswith(name + " ")]


def required_usages(*path):
    """`-o|--output OUTPUT` for each option, `PATH` for each positional, that `--help` marks REQUIRED."""
    found = []
    for line in run_tamsel(*path, "--help").out.splitlines():
        if m := re.match(r"^  (\S+?)(?: <(\S+)>)? REQUIRED\b", line):
            found.append("|".join(m.group(1).split(",")) + (f" {m.group(2)}" if m.group(2) else ""))
    return found


# `tamsel help` has no line of its own: tamsel(1)'s "tamsel ... COMMAND [ARGS]..." covers it.
@pytest.mark.parametrize("path", [()] + [p for p in LEAVES if p != ("help",)], ids=lambda p: " ".join(p) or "tamsel")
def test_the_synopsis_lists_every_option_and_the_required_ones_outside_brackets(path):
    synopsis = " ".join(synopsis_of(path))
    assert synopsis, path
    words = [w for w in option_words(*path) if w not in ("-h", "--help") or path == ()]
    assert [w for w in words if not re.search(rf"(?<![\w-]){re.escape(w)}(?![\w-])", synopsis)] == []
    required = required_usages(*path)
    assert [u for u in required if not re.search(rf"(?:^|\s){re.escape(u)}(?=\s|$|\.\.\.)", synopsis)] == []
