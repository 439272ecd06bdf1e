"""Every user file a command reads, put there as a pipe without a writer or as a link to /dev/zero: the command
ends at once, never blocking on the pipe or reading the device for ever, and says what it says about any other
file it cannot read."""
import os
import resource
import subprocess

import pytest

from conftest import TAMSEL, status
from structure_expect import SCAFFOLDED, lay_out


def under(folder, tree):
    return {f"{folder}/{rel}": content for rel, content in tree.items()}


FAILED = status("fail", "Validation errors:")
CORVEL = under("c", {"Cargo.toml": "", "crates/x-core/src/lib.rs": "CorvelHealth\n"})
# Compliant without src/lib.rs, the file that is replaced.
SOURCES = under("c", {"Cargo.toml": "", "src/lib.rs": "// more\n",
                      "src/main.rs": 'fn main() { env::var("TRANSPORT_ENDPOINT"); TransportEndpoint::resolve(); }\n'})
CORVEL_SHAPE = under("c", SCAFFOLDED)
WORKSPACE = {"Cargo.toml": '[workspace]\nmembers = ["crates/a"]\n', "crates/a/Cargo.toml": '[package]\nname = "a"\n'}
# Stands in for cargo, so that project mode gets as far as deny.toml without building anything.
FAKE_CARGO = {"bin/cargo": "#!/bin/sh\nexit 0\n"}
# Signed with a fresh key pair before the file is replaced.
SIGNED = {"app": "payload\n"}
DIST = {"dist/alpha-x86_64": "#!/bin/sh\n", "dist/alpha-aarch64": "#!/bin/sh\n"}
# Crates exist but hold no source, so main.rs in src is read only by --apply, not by the scan.
UNSCANNED_MAIN = under("c", {"crates/README": "x", "src/main.rs": "fn main() {}\n"})


def error(message, *causes):
    """The front end's report: one cause as it is, more numbered."""
    shown = causes if len(causes) < 2 else [f"{i}: {c}" for i, c in enumerate(causes)]
    return f"Error: {message}\n" + ("\nCaused by:\n" + "".join(f"    {c}\n" for c in shown) if causes else "")


NOT_REGULAR = "not a regular file"
IO_NOT_REGULAR = ("I/O error: not a regular file", NOT_REGULAR)

# (id, command line, tree, the file that becomes a pipe or a device, status, stderr, text stdout must hold; the
# last two by kind where they differ)
CASES = [
    # The structure checks fail with the bare error, as they do for a directory or text that is not UTF-8.
    ("validate corvel", ["validate", "corvel", "c"], CORVEL, "c/crates/x-core/src/lib.rs",
     1, error(NOT_REGULAR), "Checking trait implementations..."),
    ("validate monobin", ["validate", "monobin", "c"], CORVEL_SHAPE, "c/Cargo.toml",
     1, error(NOT_REGULAR), "Checking MonoBin compliance..."),
    ("validate flintbin project", ["validate", "flintbin", "c"], CORVEL_SHAPE, "c/Cargo.toml",
     1, error(NOT_REGULAR), "Checking MonoBin compliance..."),
    # A policy that cannot be read bans nothing.
    ("validate flintbin deny.toml", ["validate", "flintbin", "c"], {**CORVEL_SHAPE, "c/deny.toml": "ring openssl"},
     "c/deny.toml", 1, FAILED + error("Validation failed with 2 error(s)"), "deny.toml exists but does not ban `ring`"),
    ("validate flintbin binary", ["validate", "flintbin", "app"], SIGNED, "app",
     1, FAILED + error("Validation failed with 1 error(s)"), "Not an ELF executable"),
    ("validate composition --manifest", ["validate", "composition", "tower", "--manifest", "m.toml"],
     {"m.toml": ""}, "m.toml", 1, error("failed to read manifest: m.toml", NOT_REGULAR), ""),
    ("validate composition found manifest", ["validate", "composition", "tower"],
     {"corvels/compositions.toml": ""}, "corvels/compositions.toml",
     1, error("failed to read corvels/compositions.toml", NOT_REGULAR), ""),
    # The transport rules read a file they cannot read as no text.
    ("validate transport", ["validate", "transport", "c"], SOURCES, "c/src/lib.rs", 0, "", "All checks passed!"),
    ("validate transport-report source", ["validate", "transport-report", "--corvels-dir", "."], SOURCES,
     "c/src/lib.rs", 0, "", ""),
    ("validate transport-report manifest", ["validate", "transport-report", "--corvels-dir", "."], SOURCES,
     "c/Cargo.toml", 0, "", ""),
    ("validate glyphcipher", ["validate", "glyphcipher", "c"], SOURCES, "c/src/lib.rs",
     1, error("reading c/src/lib.rs", NOT_REGULAR), ""),
    ("scaffold new-crate manifest", ["scaffold", "new-crate", "myCorvel", "x", "-p", "ws"],
     {"ws/Cargo.toml": "[workspace]\nmembers = []\n"}, "ws/Cargo.toml",
     1, error("failed to read ws/Cargo.toml", NOT_REGULAR), ""),
    # A member's manifest only lends the member its package name; without one the folder's name stands.
    ("scaffold new-crate member manifest", ["scaffold", "new-crate", "myCorvel", "x", "-p", "."], WORKSPACE,
     "crates/a/Cargo.toml", 0, "", "Created crate 'x'"),
    ("migrate transport source", ["migrate", "transport", "c"], SOURCES, "c/src/lib.rs",
     1, error("read c/src/lib.rs", NOT_REGULAR), ""),
    # The link to /dev/zero leads out of the corvel: refused before anything is written.
    ("migrate transport --apply main.rs", ["migrate", "transport", "--apply", "c"], UNSCANNED_MAIN,
     "c/src/main.rs", 1,
     {"pipe": error(NOT_REGULAR),
      "device": error("c/src/main.rs is a symbolic link out of the corvel: refusing to write through it")},
     {"pipe": "Generated: c/src/transport_config.rs", "device": "Migration plan: 2 action(s)"}),
    ("sign artifact", ["sign", "app"], SIGNED, "app", 1, error("Failed to sign app", *IO_NOT_REGULAR), ""),
    ("sign key", ["sign", "app"], SIGNED, "signing.key",
     1, error("Failed to read signing key from signing.key", NOT_REGULAR), ""),
    ("verify artifact", ["verify", "app"], SIGNED, "app",
     1, error("Verification failed for app", *IO_NOT_REGULAR), ""),
    ("verify key", ["verify", "app"], SIGNED, "signing.pub",
     1, error("Failed to read key from signing.pub", *IO_NOT_REGULAR), ""),
    ("verify sidecar", ["verify", "app"], SIGNED, "app.sig",
     1, error("No .sig sidecar found for app", *IO_NOT_REGULAR), ""),
    ("cradlebin sign", ["cradlebin", "sign", "app"], SIGNED, "app",
     1, error("Failed to sign app", *IO_NOT_REGULAR), ""),
    ("cradlebin test", ["cradlebin", "test", "app"], SIGNED, "app",
     1, status("fail", "Some tests failed (1/7)") + error("Validation failed: 1/7 tests passed"),
     "Shebang present: Failed to read file: not a regular file"),
    ("cradlebin create", ["cradlebin", "create", "--corvel", "alpha", "--version", "1", "--flintbins", "dist",
                          "-o", "out.cradle"], DIST, "dist/alpha-aarch64", 1, error(*IO_NOT_REGULAR), ""),
]


def cap_memory():
    # A reader that runs away on /dev/zero fails at the cap instead of taking the machine's memory.
    # AddressSanitizer reserves more address space than any cap allows.
    if "ASAN_OPTIONS" not in os.environ:
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))


def run(args, cwd):
    env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
    env["PATH"] = f"{cwd / 'bin'}:{env.get('PATH', '')}"
    p = subprocess.run([TAMSEL, *args], cwd=cwd, env=env, capture_output=True, timeout=10, preexec_fn=cap_memory)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


@pytest.mark.parametrize("kind", ["pipe", "device"])
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_a_user_file_that_is_not_regular_ends_the_command_at_once(tmp_path, case, kind):
    _, args, tree, odd, want_status, want_err, want_out = case
    lay_out(tmp_path, {**tree, **FAKE_CARGO})
    os.chmod(tmp_path / "bin" / "cargo", 0o755)
    if tree is SIGNED:
        assert run(["sign", "--generate-key", "app"], tmp_path)[0] == 0
        assert run(["sign", "app"], tmp_path)[0] == 0
    target = tmp_path / odd
    target.unlink()
    if kind == "pipe":
        os.mkfifo(target)
    else:
        os.symlink("/dev/zero", target)
    code, out, err = run(args, tmp_path)
    if isinstance(want_err, dict):
        want_err, want_out = want_err[kind], want_out[kind]
    assert (code, err) == (want_status, want_err)
    assert want_out in out
