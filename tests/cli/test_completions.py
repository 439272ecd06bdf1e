"""`tamsel completions`: the scripts, loaded into real bash, zsh and fish, complete the same lines alike."""
import fcntl
import os
import pty
import re
import select
import shlex
import shutil
import subprocess
import termios
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import run_tamsel
from help_support import help_sections, option_words

HERE = os.path.dirname(os.path.abspath(__file__))
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"

# The working folder of every case: three files (one named like an option) and a folder.
FILES = {"a.cradle", "notes.txt", "-dash.txt", "corvels"}
FOLDERS = {"corvels"}

# What completes each line; the commands and options come from `--help`, the oracle of the grammar.
CASES = {
    "tamsel va": {"validate"},
    "tamsel validate ": set(help_sections("validate")["Subcommands"]),
    "tamsel cradlebin create --": {w for w in option_words("cradlebin", "create") if w.startswith("--")},
    "tamsel -": set(option_words()),
    "tamsel -v d": {"doctor"},
    # A closed set of values.
    "tamsel completions ": {"bash", "zsh", "fish"},
    "tamsel completions f": {"fish"},
    # Paths: files and folders, or folders only, as the argument names.
    "tamsel cradlebin test ": FILES,
    "tamsel validate corvel ": FOLDERS,
    "tamsel cradlebin create --flintbins ": FOLDERS,
    "tamsel scaffold new-corvel -o ": FOLDERS,
    "tamsel sign --key n": {"notes.txt"},
    "tamsel validate depot --source=c": FOLDERS,
    # A flag takes no value, so the next word is the positional; a number has nothing to offer.
    "tamsel validate depot --json ": FOLDERS,
    "tamsel validate depot --stale-hours ": set(),
    # The words after `help` are commands of its group.
    "tamsel help validate d": {"depot"},
    "tamsel migrate help ": set(help_sections("migrate")["Subcommands"]),
}


def shown(candidates, line):
    """The completed words, without the folder mark or the "--option=" a joined value carries."""
    joined = line.split()[-1].split("=")[0] + "=" if "=" in line else None
    words = set()
    for c in candidates:
        if joined and c.startswith(joined):
            c = c[len(joined):]
        if c:
            words.add(c.rstrip("/"))
    return words


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    d = tmp_path_factory.mktemp("cwd")
    (d / "a.cradle").write_text("x")
    (d / "notes.txt").write_text("x")
    (d / "-dash.txt").write_text("x")
    (d / "corvels").mkdir()
    return d


def script(shell, tmp_path, name):
    r = run_tamsel("completions", shell)
    assert (r.status, r.err) == (0, "")
    path = tmp_path / name
    path.write_text(r.out)
    return path


def in_bash(path, cwd):
    lines = [f"source {BASH_COMPLETION}", f"source {shlex.quote(str(path))}"]
    for line in CASES:
        # Readline breaks words at blanks and at "=".
        words = re.findall(r"=|[^\s=]+", line) + ([""] if line.endswith(" ") else [])
        lines.append(f"COMP_WORDS=({' '.join(shlex.quote(w) for w in words)}); COMP_CWORD={len(words) - 1}; "
                     f"COMP_LINE={shlex.quote(line)}; COMP_POINT=${{#COMP_LINE}}; COMPREPLY=(); _tamsel; "
                     "printf '%s\\n' \"${COMPREPLY[@]}\"; echo '<<END>>'")
    p = subprocess.run(["bash", "--norc", "-c", "\n".join(lines)], cwd=cwd, capture_output=True, text=True,
                       timeout=120)
    assert (p.returncode, p.stderr) == (0, "")
    return p.stdout.split("<<END>>\n")[:-1]


def in_fish(path, cwd, lines=CASES, env=None):
    quote = lambda s: "'" + s.replace("\\", "\\\\").replace("'", "\\'") + "'"
    commands = [f"source {quote(str(path))}"] + [f"complete -C {quote(line)}; echo '<<END>>'" for line in lines]
    p = subprocess.run(["fish", "--no-config", "-c", "\n".join(commands)], cwd=cwd, capture_output=True,
                       text=True, timeout=120, env=env)
    assert (p.returncode, p.stderr) == (0, "")
    return [re.sub(r"\t.*", "", out, flags=re.M) for out in p.stdout.split("<<END>>\n")[:-1]]


def in_zsh(path, cwd):
    def one(line):
        p = subprocess.run(["zsh", "-f", os.path.join(HERE, "zsh_complete.zsh"), str(path.parent), str(cwd), line],
                           capture_output=True, text=True, timeout=60)
        assert p.returncode == 0, p.stderr
        return p.stdout
    with ThreadPoolExecutor(4) as pool:
        return list(pool.map(one, CASES))


# zsh loads the function from a folder on $fpath, under the name `compinit` reads from its first line.
@pytest.mark.parametrize("shell,name,complete", [("bash", "tamsel.bash", in_bash), ("zsh", "_tamsel", in_zsh),
                                                 ("fish", "tamsel.fish", in_fish)])
def test_each_shell_completes_the_table(shell, name, complete, workdir, tmp_path):
    outputs = complete(script(shell, tmp_path, name), workdir)
    got = {line: shown(out.splitlines(), line) for line, out in zip(CASES, outputs, strict=True)}
    assert got == CASES


# Each script as `completions` prints it, placeholders filled, passes its shell's own checker: shellcheck at
# every severity for bash, the parsers of zsh and fish for theirs.
@pytest.mark.parametrize("shell,checker", [("bash", ["shellcheck", "--shell=bash"]), ("zsh", ["zsh", "-n"]),
                                           ("fish", ["fish", "--no-execute"])])
def test_each_script_passes_its_shells_checker(shell, checker, tmp_path):
    assert shutil.which(checker[0]), f"{checker[0]} is missing: scripts/install-deps.sh installs it"
    p = subprocess.run(checker + [str(script(shell, tmp_path, f"tamsel.{shell}"))], capture_output=True, text=True,
                       timeout=60)
    assert (p.returncode, p.stdout, p.stderr) == (0, "", "")


# fish reads a word's quotes, backslashes, ~ and $VAR before it completes a file, as for `cat`, whose
# completions are the oracle: the same words for a path, and their folders for a folder.
FISH_WORDS = {
    "'my": {"my file.cradle"},
    "my\\ f": {"my file.cradle"},
    '"it': {"it's.txt"},
    "back\\\\": {"back\\slash.txt"},
    "~/": {"~/h.txt", "~/sub/"},
    "$HOME/s": {"$HOME/sub/"},
    "'corvels/": {"corvels/x.cradle"},
    "./-": {"./-dash.txt"},
    "": {"my file.cradle", "it's.txt", "back\\slash.txt", "-dash.txt", "corvels/"},
}


def test_fish_reads_a_path_word_as_cat_does(tmp_path):
    home, cwd = tmp_path / "home", tmp_path / "cwd"
    (home / "sub").mkdir(parents=True)
    (home / "h.txt").write_text("x")
    (cwd / "corvels").mkdir(parents=True)
    for name in ["my file.cradle", "it's.txt", "back\\slash.txt", "-dash.txt", "corvels/x.cradle"]:
        (cwd / name).write_text("x")
    lines = [f"{command} {word}" for word in FISH_WORDS
             for command in ["cat", "tamsel cradlebin test", "tamsel sign --key", "tamsel validate corvel"]]
    outputs = iter(in_fish(script("fish", tmp_path, "tamsel.fish"), cwd, lines, {**os.environ, "HOME": str(home)}))
    got = {word: tuple(set(next(outputs).splitlines()) for _ in range(4)) for word in FISH_WORDS}
    assert got == {word: (words, words, words, {w for w in words if w.endswith("/")})
                   for word, words in FISH_WORDS.items()}


def typed_into_bash(setup, keys, cwd):
    """What an interactive bash on a terminal shows while `setup` and then `keys` are typed into it."""
    master, slave = pty.openpty()

    def own_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    p = subprocess.Popen(["bash", "--norc", "-i"], cwd=cwd, stdin=slave, stdout=slave, stderr=slave,
                         preexec_fn=own_terminal, env={**os.environ, "PS1": "$ ", "TERM": "dumb"})
    os.close(slave)
    os.write(master, (setup + "\n" + keys + "exit\n").encode())
    shown, deadline = b"", time.monotonic() + 60
    while time.monotonic() < deadline and select.select([master], [], [], 1)[0]:
        try:
            data = os.read(master, 65536)
        except OSError:  # EIO once bash is gone
            break
        if not data:
            break
        shown += data
    os.close(master)
    p.wait(timeout=10)
    return shown.decode("utf-8", "replace")


# -e, -u and failglob are the user's: a Tab that finds nothing leaves the shell running, and a file named like a
# glob is offered as it is, without an error.
@pytest.mark.parametrize("bash_completion", [True, False], ids=["bash-completion", "bare"])
def test_bash_completes_under_the_users_strict_options(bash_completion, tmp_path):
    (tmp_path / "x[1].bin").write_text("x")
    path = script("bash", tmp_path, "tamsel.bash")
    setup = (f"source {BASH_COMPLETION}; " if bash_completion else "") + (
        f"source {shlex.quote(str(path))}; set -eu; shopt -s failglob; tamsel() {{ printf '<%s>' \"$@\"; echo; }}")
    shown = typed_into_bash(setup, "tamsel completions q\t\ntamsel sign --key x\t\n", tmp_path)
    assert "<completions><q>" in shown, shown
    assert "<sign><--key><x[1].bin>" in shown, shown
    assert "bash:" not in shown and "tamsel.bash:" not in shown, shown


def test_an_unknown_shell_is_a_rejected_command_line():
    r = run_tamsel("completions", "nosuch")
    assert (r.status, r.out) == (2, "")
    assert r.err == ("error: SHELL: invalid value 'nosuch': expected one of bash, zsh, fish\n\n"
                     "Usage: tamsel completions [OPTIONS] SHELL\n\nFor more information, try '--help'.\n")
    assert run_tamsel("completions").status == 2
