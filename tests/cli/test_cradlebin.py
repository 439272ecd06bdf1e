"""cradlebin create / test end to end, checked against GNU tar, Python's tarfile, gzip's header and bash."""
import gzip
import hashlib
import io
import json
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import tarfile
import time
import zlib

import pytest

from conftest import TAMSEL, run_tamsel, status
from write_faults import small_tmpfs

NOTE = "(native C++ tooling)"
MARKER = b"\n__EMBEDDED_PAYLOAD__\n"
RESULTS_HEAD = "\nValidation Results:\n" + "\u2550" * 19 + "\n"
GOOD_TESTS = ["File exists", "File executable", "Shebang present", "Payload boundary found",
              "Metadata extraction", "Payload extraction"]

X86 = b"#!/bin/sh\necho x86_64 build\n"
ARM = b"#!/bin/sh\necho aarch64 build\n" + bytes(range(256)) * 40


def make_dist(tmp_path, files):
    d = tmp_path / "dist"
    d.mkdir()
    for name, data in files.items():
        (d / name).write_bytes(data)
    return d


def create(tmp_path, corvel, files, version="1.0.0", out="out.cradle", extra=(), env=None):
    make_dist(tmp_path, files)
    return run_tamsel(*extra, "cradlebin", "create", "--corvel", corvel, "--version", version,
                      "--flintbins", "dist", "-o", out, cwd=tmp_path, env=env)


def split(path):
    data = path.read_bytes()
    at = data.index(MARKER) + len(MARKER)
    return data[:at], data[at:]


@pytest.fixture
def built(tmp_path):
    r = create(tmp_path, "alpha", {"alpha-x86_64-unknown-linux-musl": X86,
                                   "alpha-aarch64-unknown-linux-musl.flintbin": ARM,
                                   "beta-x86_64-unknown-linux-musl": b"other corvel",
                                   "README.md": b"docs"})
    assert r.status == 0, r.err
    return tmp_path / "out.cradle"


def test_create_prints_its_lines_and_writes_an_executable_file(tmp_path):
    r = create(tmp_path, "alpha", {"alpha-x86_64-unknown-linux-musl": X86,
                                   "alpha-aarch64-unknown-linux-musl.flintbin": ARM}, extra=("-q",))
    assert r.status == 0 and r.err == ""
    first, ok, targets = r.out.splitlines(keepends=True)
    assert first == status("info", f"Creating cradleBin for alpha v1.0.0 {NOTE}")
    assert ok == status("ok", "cradleBin created: out.cradle")
    names = targets.removeprefix(status("info", "Targets: ")[:-1]).strip().split(", ")
    assert sorted(names) == ["aarch64-unknown-linux-musl", "x86_64-unknown-linux-musl"]
    assert stat.S_IMODE((tmp_path / "out.cradle").stat().st_mode) & 0o111


# A failed pre-read ends the log at its own line, though the build goes on beside it until then: also
# when the first entry is larger than the input the workers hold, where the build waits for it.
@pytest.mark.parametrize("broken,big", [(False, False), (True, False), (True, True)])
def test_create_logs_its_steps_at_info_and_the_finds_at_debug(tmp_path, broken, big):
    make_dist(tmp_path, {"alpha-x86_64": X86})
    if broken:
        os.mkdir(tmp_path / "dist" / "alpha-riscv64")
    if big:
        (tmp_path / "dist" / "alpha-aarch64").write_bytes(random.Random(7).randbytes(40 << 20))
    r = run_tamsel("-v", "cradlebin", "create", "--corvel", "alpha", "--version", "1.0.0", "--flintbins", "dist",
                   "-o", "out.cradle", cwd=tmp_path, env={"NO_COLOR": "1"})
    assert r.status == (1 if broken else 0), r.err
    logs = [re.sub(r"^\S+ +", "", l) for l in r.out.splitlines() if re.match(r"^\d{4}-", l)]
    # The finds come in the folder's listing order.
    found = {"DEBUG Found flintBin: x86_64 -> dist/alpha-x86_64",
             *(["DEBUG Found flintBin: riscv64 -> dist/alpha-riscv64"] if broken else []),
             *(["DEBUG Found flintBin: aarch64 -> dist/alpha-aarch64"] if big else [])}
    assert set(logs[1:1 + len(found)]) == found
    del logs[1:1 + len(found)]
    count = len(found)
    steps = [
        "INFO Building cradleBin for alpha v1.0.0",
        f"INFO Found {count} flintBins",
        "INFO Creating cradleBin: out.cradle",
        "INFO Creating payload archive",
        f"INFO Pre-reading {count} flintBins concurrently",
    ]
    assert logs == steps + ([] if broken else ["INFO Creating self-extracting wrapper",
                                               "INFO cradleBin created successfully"])


INSTALLER = os.path.join(os.path.dirname(__file__), "..", "..", "lib", "cradlebin", "templates", "installer.sh")


def test_layout_metadata_and_gzip_header(built):
    head, payload = split(built)
    with open(INSTALLER, "rb") as f:
        assert head.startswith(f.read() + b"\n__METADATA_START__\n[cradle]\n")
    text = head.decode("utf-8")
    assert text.startswith("#!/bin/bash\nset -euo pipefail\n")
    script, rest = text.split("\n__METADATA_START__\n")
    assert script.endswith("\nexit 0\n") and len(script.splitlines()) == 70
    toml, tail = rest.split("\n__METADATA_END__\n")
    assert tail == "__EMBEDDED_PAYLOAD__\n"
    import tomllib
    meta = tomllib.loads(toml)
    assert list(meta) == ["cradle", "architectures"]
    assert list(meta["cradle"]) == ["corvel", "version", "created", "architecture_count"]
    assert meta["cradle"]["corvel"] == "alpha" and meta["cradle"]["version"] == "1.0.0"
    assert meta["cradle"]["architecture_count"] == 2
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00",
                        meta["cradle"]["created"])
    assert meta["architectures"] == {
        "x86_64-unknown-linux-musl": "dist/alpha-x86_64-unknown-linux-musl",
        "aarch64-unknown-linux-musl": "dist/alpha-aarch64-unknown-linux-musl.flintbin"}
    # One gzip member: deflate, no flags, MTIME 0, XFL 2 (best), OS 255.
    assert payload[:10] == bytes.fromhex("1f8b0800000000" "0002ff")
    d = gzip.decompress(payload)
    assert len(d) % 512 == 0 and d[-1024:] == bytes(1024)
    # A single member: decompressing the first one consumes everything.
    dec = __import__("zlib").decompressobj(31)
    dec.decompress(payload)
    assert dec.eof and dec.unused_data == b""


def test_payload_read_by_gnu_tar(built, tmp_path):
    _, payload = split(built)
    (tmp_path / "p.tgz").write_bytes(payload)
    listing = subprocess.run(["tar", "-tvzf", "p.tgz"], cwd=tmp_path, capture_output=True, text=True, check=True)
    lines = sorted(listing.stdout.splitlines(), key=lambda l: l.split()[-1])
    assert [l.split() for l in lines] == [
        ["-rwxr-xr-x", "0/0", str(len(ARM)), "1970-01-01", "00:00", "flintbins/alpha-aarch64-unknown-linux-musl"],
        ["-rwxr-xr-x", "0/0", str(len(X86)), "1970-01-01", "00:00", "flintbins/alpha-x86_64-unknown-linux-musl"]]
    assert listing.stderr == ""
    out = tmp_path / "x"
    out.mkdir()
    subprocess.run(["tar", "-xzf", "../p.tgz"], cwd=out, check=True)
    assert (out / "flintbins/alpha-aarch64-unknown-linux-musl").read_bytes() == ARM
    assert (out / "flintbins/alpha-x86_64-unknown-linux-musl").read_bytes() == X86


def test_payload_read_by_python_tarfile_with_gnu_headers(built):
    _, payload = split(built)
    raw = gzip.decompress(payload)
    with tarfile.open(fileobj=io.BytesIO(raw), mode="r:") as tf:
        members = {m.name: m for m in tf.getmembers()}
        assert set(members) == {"flintbins/alpha-x86_64-unknown-linux-musl",
                                "flintbins/alpha-aarch64-unknown-linux-musl"}
        for name, m in members.items():
            assert m.isreg() and m.mode == 0o755 and m.mtime == 0
            assert (m.uid, m.gid, m.uname, m.gname) == (0, 0, "", "")
            assert tf.extractfile(m).read() == (X86 if "x86_64" in name else ARM)
    first = raw[:512]
    assert first[257:265] == b"ustar  \0"                     # GNU magic and version
    assert first[100:108] == b"0000755\0"
    assert first[108:124] == bytes(16)                          # uid, gid: zero bytes
    assert first[265:329] == bytes(64)                          # uname, gname: zero bytes
    assert first[136:148] == b"00000000000\0"                   # mtime 0
    chk = sum(first[:148]) + 32 * 8 + sum(first[156:])
    assert int(first[148:154], 8) == chk


def test_long_entry_names_use_gnu_long_name_entries(tmp_path):
    long_target = "x86_64-" + "t" * 100          # entry name well over 100 bytes
    exact = "a" * (100 - len("flintbins/alpha-"))  # entry name of exactly 100 bytes
    r = create(tmp_path, "alpha", {"alpha-" + long_target: X86, "alpha-" + exact: ARM})
    assert r.status == 0, r.err
    raw = gzip.decompress(split(tmp_path / "out.cradle")[1])
    with tarfile.open(fileobj=io.BytesIO(raw), mode="r:") as tf:
        assert sorted(tf.getnames()) == sorted(["flintbins/alpha-" + long_target, "flintbins/alpha-" + exact])
        for m in tf.getmembers():
            assert tf.extractfile(m).read() == (X86 if m.name.endswith("t") else ARM)
    assert raw.count(b"././@LongLink") == 1
    listing = subprocess.run(["tar", "-tzf", "-"], input=split(tmp_path / "out.cradle")[1],
                             capture_output=True, check=True).stdout.decode().split()
    assert sorted(listing) == sorted(["flintbins/alpha-" + long_target, "flintbins/alpha-" + exact])


# --- the installer, run by bash on pretend hosts -------------------------------------------------

FAKE_UNAME = """#!/bin/sh
case "$1" in
  -s) echo "${FAKE_OS:-Linux}" ;;
  -m) echo "$FAKE_ARCH" ;;
  *) echo "${FAKE_OS:-Linux}" ;;
esac
"""


def run_installer(tmp_path, cradle, arch, install_dir=True, tmpdir=None, preexec_fn=None):
    fake = tmp_path / "fakebin"
    fake.mkdir(exist_ok=True)
    (fake / "uname").write_text(FAKE_UNAME)
    (fake / "uname").chmod(0o755)
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    env = {"PATH": f"{fake}:{os.environ['PATH']}", "HOME": str(home), "FAKE_ARCH": arch,
           "TMPDIR": str(tmpdir or tmp_path)}
    if install_dir:
        env["INSTALL_DIR"] = str(tmp_path / "inst")
    return subprocess.run(["bash", str(cradle)], env=env, capture_output=True, timeout=60, preexec_fn=preexec_fn)


@pytest.mark.parametrize("arch,expected", [("x86_64", X86), ("amd64", X86), ("aarch64", ARM), ("arm64", ARM)])
def test_installer_picks_the_entry_of_the_host(built, tmp_path, arch, expected):
    p = run_installer(tmp_path, built, arch)
    assert p.returncode == 0, p.stderr
    want_arch = "x86_64" if expected is X86 else "aarch64"
    selected = f"alpha-{want_arch}-unknown-linux-musl"
    inst = tmp_path / "inst"
    assert p.stdout.decode() == (
        "\U0001F9EC cradleBin Installer\n" + "=" * 22 + "\n"
        f"Platform: linux/{want_arch}\nExtracting...\nSelected: {selected}\n"
        f"\u2705 Installed to: {inst}/alpha\n\nAdd to PATH if needed:\n"
        f'  export PATH="{inst}:$PATH"\n')
    assert (inst / "alpha").read_bytes() == expected
    assert os.access(inst / "alpha", os.X_OK)


def test_installer_rejects_an_unsupported_architecture(built, tmp_path):
    p = run_installer(tmp_path, built, "i686")
    assert p.returncode == 1
    assert p.stdout.decode().endswith("ERROR: Unsupported architecture: i686\n")
    assert not (tmp_path / "inst").exists()


def test_installer_defaults_to_home_and_names_the_file_before_the_first_hyphen(tmp_path):
    r = create(tmp_path, "my-corvel", {"my-corvel-x86_64-unknown-linux-gnu": X86})
    assert r.status == 0, r.err
    p = run_installer(tmp_path, tmp_path / "out.cradle", "x86_64", install_dir=False)
    assert p.returncode == 0, p.stderr
    assert (tmp_path / "home/.local/bin/my").read_bytes() == X86


def test_built_cradlebin_runs_as_a_program(built, tmp_path):
    p = subprocess.run([str(built)], env={**os.environ, "INSTALL_DIR": str(tmp_path / "i")},
                       capture_output=True, timeout=60)
    assert p.returncode == 0, p.stderr
    assert (tmp_path / "i/alpha").exists()


# --- cradlebin test on good and broken files -----------------------------------------------------

def results_block(lines):
    return RESULTS_HEAD + "".join(f"  {l}\n" for l in lines) + "\n"


def run_test(path, cwd):
    return run_tamsel("-q", "cradlebin", "test", path, cwd=cwd)


def test_fresh_build_passes_all_seven(built, tmp_path):
    r = run_test("out.cradle", tmp_path)
    assert r.status == 0 and r.err == ""
    assert r.out == (status("info", f"Testing cradleBin: out.cradle {NOTE}")
                     + results_block([f"\u2713 {t}" for t in GOOD_TESTS] + ["\u2713 Architecture count (2)"])
                     + status("ok", "All tests passed (7/7)"))


def test_default_logging_shows_the_validation_events(built, tmp_path):
    r = run_tamsel("cradlebin", "test", "out.cradle", cwd=tmp_path, env={"NO_COLOR": "1"})
    assert re.search(r"INFO Starting cradleBin validation\n", r.out)
    assert re.search(r"INFO Validation complete: 7/7 tests passed\n", r.out)
    assert "Extracted payload" not in r.out
    r = run_tamsel("-v", "cradlebin", "test", "out.cradle", cwd=tmp_path, env={"NO_COLOR": "1"})
    size = len(split(tmp_path / "out.cradle")[1])
    assert re.search(rf"DEBUG Extracted payload: {size} bytes\n", r.out)


def rewrite(path, fn):
    data = path.read_bytes()
    path.write_bytes(fn(data))


def set_count(n):
    return lambda d: d.replace(b"architecture_count = 2", f"architecture_count = {n}".encode())


NOT_UTF8 = lambda d: d.replace(b'corvel = "alpha"', b'corvel = "al\xffpha"')

TOO_LONG = "Validation failed: Metadata end marker not found within 1048576 bytes of the start marker"
NO_BOUNDARY = "Payload extraction: Payload boundary marker not found in cradleBin file"

# Without a payload to count, the seventh test goes by the metadata alone and passes.
UNPROVEN = [
    ("marker line removed", lambda d: d.replace(MARKER, b"\n"),
     {4: "Payload boundary found: Marker not found", 6: NO_BOUNDARY}),
    ("cut after the marker", lambda d: d[:d.index(MARKER) + len(MARKER)], {6: "Payload extraction: Payload is empty"}),
    ("marker without line feed", lambda d: d[:d.index(MARKER) + len(MARKER) - 1],
     {4: "Payload boundary found: Marker not found", 6: NO_BOUNDARY}),
]


@pytest.mark.parametrize("name,change,failures", UNPROVEN, ids=[u[0] for u in UNPROVEN])
def test_without_a_payload_the_count_is_judged_by_the_metadata(built, tmp_path, name, change, failures):
    rewrite(built, change)
    r = run_test("out.cradle", tmp_path)
    names = GOOD_TESTS + ["Architecture count (2)"]
    lines = [f"\u2717 {failures[i]}" if i in failures else f"\u2713 {names[i - 1]}" for i in range(1, 8)]
    passed = 7 - len(failures)
    assert r.out == status("info", f"Testing cradleBin: out.cradle {NOTE}") + results_block(lines)
    assert r.err == (status("fail", f"Some tests failed ({passed}/7)")
                     + f"Error: Validation failed: {passed}/7 tests passed\n")
    assert r.status == 1


BROKEN = [
    ("zero architectures", set_count(0), {7: "Architecture count: No architectures found"}),
    ("broken TOML", lambda d: d.replace(b"[architectures]", b"[architectures"),
     {5: "Metadata extraction: Failed to parse metadata: ", 7: "Architecture count: Failed to parse metadata: "}),
    ("missing count", lambda d: d.replace(b"architecture_count = 2\n", b""),
     {5: "Metadata extraction: Failed to parse metadata: missing key `architecture_count` in table `cradle`",
      7: "Architecture count: Failed to parse metadata: missing key `architecture_count` in table `cradle`"}),
    ("metadata not UTF-8", NOT_UTF8, None),
    ("keys nested too deep", lambda d: d.replace(b"[architectures]", b"[" + b"a." * 100000 + b"a]"),
     {5: "Metadata extraction: Failed to parse metadata: keys nested more than 256 levels deep",
      7: "Architecture count: Failed to parse metadata: keys nested more than 256 levels deep"}),
    ("deep key behind a four-quote string",
     lambda d: d.replace(b"[architectures]", b"k = { s = '''q'''', " + b"a." * 120000 + b"a = 1 }\n[architectures]"),
     {5: "Metadata extraction: Failed to parse metadata: keys nested more than 256 levels deep",
      7: "Architecture count: Failed to parse metadata: keys nested more than 256 levels deep"}),
    ("no end marker", lambda d: d.replace(b"__METADATA_END__", b"__METADATA_XXX__"),
     {5: "Metadata extraction: Validation failed: Metadata end marker not found",
      7: "Architecture count: Validation failed: Metadata end marker not found"}),
    ("metadata past the size limit",
     lambda d: d.replace(b"[architectures]", b"#" + b"x" * (1 << 20) + b"\n[architectures]"),
     {5: "Metadata extraction: " + TOO_LONG, 7: "Architecture count: " + TOO_LONG}),
    ("other shebang", lambda d: b"#!/usr/bin/env bash" + d[len(b"#!/bin/bash"):], {}),
    ("no shebang", lambda d: b"#!/bin/sh\n" + d, {3: "Shebang present: Invalid or missing shebang"}),
]


@pytest.mark.parametrize("name,change,failures", BROKEN, ids=[b[0] for b in BROKEN])
def test_broken_cradlebins(built, tmp_path, name, change, failures):
    rewrite(built, change)
    if failures is None:
        at = built.read_bytes().index(b"\xff") - built.read_bytes().index(b"__METADATA_START__") - 18
        msg = f"Validation failed: Metadata not valid UTF-8: invalid utf-8 sequence of 1 bytes from index {at}"
        failures = {5: "Metadata extraction: " + msg, 7: "Architecture count: " + msg}
    r = run_test("out.cradle", tmp_path)
    lines = r.out.split(RESULTS_HEAD)[1].splitlines()[:7]
    passed = 7 - len(failures)
    for i, line in enumerate(lines, start=1):
        if i in failures:
            assert line.startswith("  \u2717 " + failures[i]), line
        else:
            assert line.startswith("  \u2713 "), line
    if failures:
        assert r.status == 1
        assert r.err == (status("fail", f"Some tests failed ({passed}/7)")
                         + f"Error: Validation failed: {passed}/7 tests passed\n")
    else:
        assert r.status == 0 and r.err == ""
    if 5 in failures and 7 in failures:
        assert lines[4].split(": ", 1)[1] == lines[6].split(": ", 1)[1]


def test_not_executable_fails_the_permission_test(built, tmp_path):
    built.chmod(0o644)
    r = run_test("out.cradle", tmp_path)
    assert "  \u2717 File executable: No execute permission (mode 0644)\n" in r.out
    assert r.status == 1 and "Some tests failed (6/7)" in r.err


@pytest.mark.parametrize("kind", ["empty", "directory"])
def test_empty_file_and_directory_fail_without_crashing(tmp_path, kind):
    p = tmp_path / "c.cradle"
    if kind == "empty":
        p.write_bytes(b"")
        p.chmod(0o755)
        read = {3: "Shebang present: Invalid or missing shebang", 4: "Payload boundary found: Marker not found",
                5: "Metadata extraction: Validation failed: Metadata start marker not found",
                6: "Payload extraction: Payload boundary marker not found in cradleBin file",
                7: "Architecture count: Validation failed: Metadata start marker not found"}
    else:
        p.mkdir()
        e = "Is a directory (os error 21)"
        read = {3: f"Shebang present: Failed to read file: {e}", 4: f"Payload boundary found: Failed to read: {e}",
                5: f"Metadata extraction: I/O error: {e}", 6: f"Payload extraction: I/O error: {e}",
                7: f"Architecture count: I/O error: {e}"}
    r = run_test("c.cradle", tmp_path)
    assert r.status == 1
    lines = r.out.split(RESULTS_HEAD)[1].splitlines()[:7]
    assert lines[:2] == ["  \u2713 File exists", "  \u2713 File executable"]
    assert lines[2:] == [f"  \u2717 {read[i]}" for i in range(3, 8)]
    assert "Some tests failed (2/7)" in r.err


def test_missing_cradlebin(tmp_path):
    r = run_test("nope.cradle", tmp_path)
    assert r.status == 1
    assert r.out == status("info", f"Testing cradleBin: nope.cradle {NOTE}")
    assert r.err == "Error: cradleBin not found: nope.cradle\n"


# --- cradlebin test reads the payload through gzip and tar ----------------------------------------
#
# A cradleBin with a flintBin name over 100 bytes (a GNU long-name entry) and 64 KiB that do not
# compress, so the payload is mostly one stored block and a flipped bit there changes only the data.
# GNU tar, as the installer runs it, is the oracle: it must agree on every payload it can judge.

LONG_TARGET = "x86_64-" + "t" * 100
NOISE = hashlib.shake_256(b"alpha").digest(65536)


@pytest.fixture
def noisy(tmp_path):
    r = create(tmp_path, "alpha", {"alpha-" + LONG_TARGET: X86, "alpha-aarch64-unknown-linux-musl": NOISE})
    assert r.status == 0, r.err
    return tmp_path / "out.cradle"


def installer_tar_step(payload, tmp_path):
    """The installer's `tar xzf -`: its status on these payload bytes."""
    out = tmp_path / "extracted"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    return subprocess.run(["tar", "xzf", "-", "-C", out], input=payload, capture_output=True).returncode


def regzip(tar_bytes):
    return gzip.compress(tar_bytes, mtime=0)


def gnu_tar(entries):
    """A tar in GNU format, from (name, bytes) pairs, with its two end blocks and no record padding."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as tf:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), 0o755
            tf.addfile(info, io.BytesIO(data))
        end = tf.offset
    # Python pads the archive to a 10240-byte record; keep only the two end blocks.
    return buf.getvalue()[:end + 1024]


X86_ENTRY = "flintbins/alpha-" + LONG_TARGET
ARM_ENTRY = "flintbins/alpha-aarch64-unknown-linux-musl"


def size_digit_nine(h):
    h[124] = ord("9")


def with_header_changed(tar_bytes, at, fn):
    """The archive with one header block changed by fn and its checksum made right again."""
    h = bytearray(tar_bytes[at:at + 512])
    fn(h)
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return tar_bytes[:at] + bytes(h) + tar_bytes[at + 512:]


# name, new payload from (payload, tar), payload failure or None, Architecture count failure or None
# (a payload that fails leaves the count to the metadata), whether GNU tar extracts the payload
DAMAGED = [
    ("cut 1 byte into the payload", lambda p, t: p[:1], "gzip data is cut short inside member 1", None, False),
    ("cut in the header", lambda p, t: p[:6], "gzip data is cut short inside member 1", None, False),
    ("cut in the middle", lambda p, t: p[:len(p) // 2], "gzip data is cut short inside member 1", None, False),
    ("cut in the trailer", lambda p, t: p[:-1], "gzip data is cut short inside member 1", None, False),
    ("trailer cut off", lambda p, t: p[:-8], "gzip data is cut short inside member 1", None, False),
    ("bit flipped in the data", lambda p, t: flip(p, len(p) // 2, 0x10),
     "gzip member 1: CRC-32 does not match the data", None, False),
    ("bit flipped in the CRC", lambda p, t: flip(p, len(p) - 8, 0x01),
     "gzip member 1: CRC-32 does not match the data", None, False),
    ("bit flipped in the size", lambda p, t: flip(p, len(p) - 4, 0x01),
     "gzip member 1: length in the trailer does not match the data", None, False),
    ("bit flipped in the magic", lambda p, t: flip(p, 0, 0x01), "Payload is not gzip data", None, False),
    ("random payload", lambda p, t: hashlib.shake_256(b"random").digest(len(p)), "Payload is not gzip data",
     None, False),
    ("random data after a gzip header", lambda p, t: p[:10] + hashlib.shake_256(b"random").digest(len(p) - 10),
     "gzip member 1 is damaged: invalid distance too far back", None, False),
    ("garbage after zero bytes", lambda p, t: p + bytes(100) + b"x",
     "trailing garbage after the gzip data, at payload byte {len_p_100}", None, False),
    ("second member damaged", lambda p, t: p + flip(regzip(bytes(512)), len(regzip(bytes(512))) - 8, 0x01),
     "gzip member 2: CRC-32 does not match the data", None, False),
    ("tar entry cut short", lambda p, t: regzip(t[:2048]),
     f"tar archive is cut short inside the content of {json.dumps(ARM_ENTRY)}", None, False),
    ("tar header checksum wrong", lambda p, t: regzip(t[:5] + b"X" + t[6:]),
     "tar header at byte 0 has a wrong checksum", None, False),
    ("tar size field not a number", lambda p, t: regzip(with_header_changed(t, 0, size_digit_nine)),
     "tar header at byte 0 has an invalid size field", None, False),
    ("tar end blocks missing", lambda p, t: regzip(t[:-1024]), "tar archive ends without its two zero blocks",
     None, True),
    ("one tar end block", lambda p, t: regzip(t[:-512]), "tar archive ends after one zero block instead of two",
     None, True),
    ("a lone zero block before an entry", lambda p, t: regzip(t[:66048] + bytes(512) + t[66048:]),
     "tar archive has data after a lone zero block at byte 66048", None, True),
    ("data after the tar end", lambda p, t: regzip(t + bytes(512) + gnu_tar([("flintbins/extra", X86)])),
     "tar archive has data after its end blocks, at byte {len_t_512}", None, True),
    ("a flintBin missing", lambda p, t: regzip(gnu_tar([(ARM_ENTRY, NOISE)])), None,
     "flintBins: 1 in the payload, 2 in the metadata", True),
    ("a flintBin renamed", lambda p, t: regzip(gnu_tar([(ARM_ENTRY, NOISE), ("flintbins/alpha-x86_64", X86)])), None,
     f"No flintBin for target {json.dumps(LONG_TARGET)} in the payload (expected {json.dumps(X86_ENTRY)})", True),
    ("an extra flintBin", lambda p, t: regzip(gnu_tar([(ARM_ENTRY, NOISE), (X86_ENTRY, X86), ("flintbins/x/y", X86)])),
     None, "flintBins: 3 in the payload, 2 in the metadata", True),
    ("an entry climbing out", lambda p, t: regzip(gnu_tar([(ARM_ENTRY, NOISE), (X86_ENTRY, X86), ("a/../../up", X86)])),
     'tar entry "a/../../up" contains ".."', None, False),
]


def flip(data, at, bit):
    return data[:at] + bytes([data[at] ^ bit]) + data[at + 1:]


@pytest.mark.parametrize("name,change,payload_error,count_error,tar_extracts", DAMAGED, ids=[c[0] for c in DAMAGED])
def test_damaged_payloads_fail(noisy, tmp_path, name, change, payload_error, count_error, tar_extracts):
    head, payload = split(noisy)
    tar = gzip.decompress(payload)
    new = change(payload, tar)
    noisy.write_bytes(head + new)
    assert (installer_tar_step(new, tmp_path) == 0) == tar_extracts
    lines = [f"\u2713 {t}" for t in GOOD_TESTS[:5]]
    fields = {"len_p_100": len(payload) + 100, "len_t_512": len(tar) + 512}
    lines.append(f"\u2713 {GOOD_TESTS[5]}" if payload_error is None
                 else f"\u2717 Payload extraction: {payload_error.format(**fields)}")
    lines.append("\u2713 Architecture count (2)" if count_error is None
                 else f"\u2717 Architecture count: {count_error}")
    passed = 5 + (payload_error is None) + (count_error is None)
    r = run_test("out.cradle", tmp_path)
    assert r.out == status("info", f"Testing cradleBin: out.cradle {NOTE}") + results_block(lines)
    assert r.err == (status("fail", f"Some tests failed ({passed}/7)")
                     + f"Error: Validation failed: {passed}/7 tests passed\n")
    assert r.status == 1


def repacked_by_gnu_tar(tmp_path, fmt):
    def change(head, payload, tar):
        out = tmp_path / "repack"
        out.mkdir()
        subprocess.run(["tar", "xzf", "-", "-C", out], input=payload, check=True)
        packed = subprocess.run(["tar", f"--format={fmt}", "-C", out, "-cf", "-", "./flintbins"],
                                capture_output=True, check=True).stdout
        return head, regzip(packed)
    return change


def head_padded(pattern):
    """The installer with a comment line that puts `pattern` across the first 256 KiB read boundary."""
    def change(head, payload, tar):
        first = head.index(b"\n") + 1
        pad = (1 << 18) - len(pattern) // 2 - head.index(pattern) - 2
        head = head[:first] + b"#" + b"x" * pad + b"\n" + head[first:]
        assert head.index(pattern) < 1 << 18 < head.index(pattern) + len(pattern)
        return head, payload
    return change


def gzip_members(payload):
    count, rest = 0, payload
    while rest.strip(b"\0"):
        dec = zlib.decompressobj(31)
        dec.decompress(rest)
        count, rest = count + 1, dec.unused_data
    return count


# name, new (head, payload) from (head, payload, tar), or the --format for GNU tar to pack the payload again
GOOD = [
    ("as built", lambda h, p, t: (h, p)),
    ("two gzip members", lambda h, p, t: (h, regzip(t[:1000]) + regzip(t[1000:]))),
    ("zero bytes after the gzip data", lambda h, p, t: (h, p + bytes(1000))),
    ("payload marker across a read boundary", head_padded(MARKER)),
    ("metadata start across a read boundary", head_padded(b"__METADATA_START__")),
    ("repacked by GNU tar, gnu format", "gnu"),
    ("repacked by GNU tar, pax format", "posix"),
]


@pytest.mark.parametrize("name,change", GOOD, ids=[c[0] for c in GOOD])
def test_good_payloads_pass(noisy, tmp_path, name, change):
    if isinstance(change, str):
        change = repacked_by_gnu_tar(tmp_path, change)
    head, payload = change(*split(noisy), gzip.decompress(split(noisy)[1]))
    noisy.write_bytes(head + payload)
    assert installer_tar_step(payload, tmp_path) == 0
    tar = gzip.decompress(payload)
    with tarfile.open(fileobj=io.BytesIO(tar), mode="r:") as tf:
        entries = len(tf.getmembers())
    r = run_tamsel("-v", "cradlebin", "test", "out.cradle", cwd=tmp_path, env={"NO_COLOR": "1"})
    assert (r.status, r.err) == (0, "")
    assert (f"DEBUG Checked payload: {gzip_members(payload)} gzip member(s), {len(tar)} bytes of tar, "
            f"{entries} entries\n") in r.out
    assert results_block([f"\u2713 {t}" for t in GOOD_TESTS] + ["\u2713 Architecture count (2)"]) in r.out


def test_two_cradlebins_concatenated_fail(noisy, tmp_path):
    data = noisy.read_bytes()
    noisy.write_bytes(data + data)
    _, payload = split(noisy)
    assert installer_tar_step(payload, tmp_path) != 0
    r = run_test("out.cradle", tmp_path)
    at = len(data) - data.index(MARKER) - len(MARKER)
    assert r.out.split(RESULTS_HEAD)[1].splitlines()[5:7] == [
        f"  \u2717 Payload extraction: trailing garbage after the gzip data, at payload byte {at}",
        "  \u2713 Architecture count (2)"]
    assert r.status == 1


# --- the payload marker line, once: the installer's grep must find exactly one -------------------

def tmpfs(path):
    """A 64 MiB tmpfs mounted at `path` for the duration, as a host's /tmp often is."""
    return small_tmpfs(path, size="64m", mode="1777")


def grep_marker_lines(path):
    """What the installer's `grep -a -n "^__EMBEDDED_PAYLOAD__$"` finds: the line numbers."""
    p = subprocess.run(["grep", "-a", "-n", "^__EMBEDDED_PAYLOAD__$", str(path)], capture_output=True)
    return [int(l.split(b":")[0]) for l in p.stdout.splitlines()]


PIECE = 512 << 10  # what `create` compresses apart


def test_create_writes_no_other_marker_line_and_the_installer_installs_the_flintbin(tmp_path):
    # Random bytes, which deflate stores raw, holding 43 marker lines: some across the pieces'
    # boundaries (the content starts behind its 512-byte tar header), the rest all through.
    data = bytearray(__import__("random").Random(30).randbytes(9 << 20))
    at = [PIECE - 512 - 11, 2 * PIECE - 512 - 21]
    at += [5000 + i * 219_001 for i in range(43 - len(at))]
    for a in at:
        data[a:a + len(MARKER)] = MARKER
    data = bytes(data)
    assert data.count(MARKER) == 43
    r = create(tmp_path, "alpha", {"alpha-x86_64-unknown-linux-musl": data})
    assert r.status == 0, r.err
    cradle = tmp_path / "out.cradle"
    head, payload = split(cradle)
    assert grep_marker_lines(cradle) == [head.count(b"\n")]
    tar = gzip.decompress(payload)
    assert len(payload) <= len(subprocess.run(["gzip", "-9nc"], input=tar, capture_output=True).stdout)
    r = run_test("out.cradle", tmp_path)
    assert (r.status, r.err) == (0, "") and "All tests passed (7/7)" in r.out
    with tmpfs(tmp_path / "tmpfs") as tmp:
        p = run_installer(tmp_path, cradle, "x86_64", tmpdir=tmp)
        assert p.returncode == 0, p.stderr
        assert os.listdir(tmp) == []
    assert (tmp_path / "inst/alpha").read_bytes() == data


def stored_payload(content):
    """The noisy fixture's payload with `content` as the aarch64 flintBin, gzipped at level 0: stored
    blocks, so its bytes are in the file as they are, as another packer could write them."""
    return gzip.compress(gnu_tar([(ARM_ENTRY, content), (X86_ENTRY, X86)]), compresslevel=0, mtime=0)


def across_read_boundary(head, payload):
    """The installer with a comment line that puts the payload's marker line across the 256 KiB read boundary."""
    first = head.index(b"\n") + 1
    inner = payload.index(MARKER)
    pad = (1 << 18) - len(head) - inner - len(MARKER) // 2 - 2
    head = head[:first] + b"#" + b"x" * pad + b"\n" + head[first:]
    assert len(head) + inner < 1 << 18 < len(head) + inner + len(MARKER)
    return head, payload


def noise_with(line, at=30_000):
    return NOISE[:at] + line + NOISE[at + len(line):]


# name, new (head, payload) from (head, payload), the failures other than test 4's (number: reason)
MORE_MARKERS = [
    ("one in a stored flintBin", lambda h, p: (h, stored_payload(noise_with(MARKER))), {}),
    ("two sharing a line feed", lambda h, p: (h, stored_payload(noise_with(MARKER + MARKER[1:]))), {}),
    ("one across a read boundary", lambda h, p: across_read_boundary(h, stored_payload(noise_with(MARKER))), {}),
    ("one ending the file without a line feed", lambda h, p: (h, p + MARKER[:-1]),
     {6: "Payload extraction: trailing garbage after the gzip data, at payload byte {len_p}"}),
]


@pytest.mark.parametrize("name,change,failures", MORE_MARKERS, ids=[c[0] for c in MORE_MARKERS])
def test_more_than_one_marker_line_fails_the_boundary_test(noisy, tmp_path, name, change, failures):
    head, payload = split(noisy)
    new_head, new = change(head, payload)
    noisy.write_bytes(new_head + new)
    n = len(grep_marker_lines(noisy))
    assert n >= 2
    lines = [f"\u2713 {t}" for t in GOOD_TESTS] + ["\u2713 Architecture count (2)"]
    lines[3] = (f"\u2717 Payload boundary found: the marker line occurs {n} times; "
                "the installer would find the wrong one")
    for i, reason in failures.items():
        lines[i - 1] = "\u2717 " + reason.format(len_p=len(payload))
    passed = 6 - len(failures)
    r = run_test("out.cradle", tmp_path)
    assert r.out == status("info", f"Testing cradleBin: out.cradle {NOTE}") + results_block(lines)
    assert r.err == (status("fail", f"Some tests failed ({passed}/7)")
                     + f"Error: Validation failed: {passed}/7 tests passed\n")
    assert r.status == 1
    # The installer agrees: its arithmetic on the line numbers fails, and nothing is installed.
    with tmpfs(tmp_path / "tmpfs") as tmp:
        p = run_installer(tmp_path, noisy, "aarch64", tmpdir=tmp)
    assert p.returncode != 0 and b"syntax error" in p.stderr, p.stderr
    assert not (tmp_path / "inst").exists()


def test_a_marker_text_that_is_not_a_whole_line_passes(noisy, tmp_path):
    # grep's view too: a carriage return, or other text on the line, makes it another line.
    head, _ = split(noisy)
    for line in (b"\n__EMBEDDED_PAYLOAD__\r\n", b"\nx__EMBEDDED_PAYLOAD__\n", b"\n__EMBEDDED_PAYLOAD__ \n"):
        noisy.write_bytes(head + stored_payload(noise_with(line)))
        assert len(grep_marker_lines(noisy)) == 1
        r = run_test("out.cradle", tmp_path)
        assert (r.status, r.err) == (0, ""), r.out


def test_memory_does_not_grow_with_the_cradlebin(tmp_path):
    # 160 MB read under a 100 MB address-space limit, of which the program itself takes about 60.
    limited = f"ulimit -v 100000; exec {TAMSEL} \"$@\""
    if subprocess.run(["bash", "-c", limited, "-", "--version"], capture_output=True).returncode != 0:
        pytest.skip("this build cannot start under an address-space limit (sanitizers)")
    assert create(tmp_path, "alpha", {"alpha-x86_64": X86}).status == 0
    head, _ = split(tmp_path / "out.cradle")
    size = 160 << 20
    info = tarfile.TarInfo("flintbins/alpha-x86_64")
    info.size = size
    stored = zlib.compressobj(0, zlib.DEFLATED, 31)
    with open(tmp_path / "out.cradle", "wb") as f:
        f.write(head + stored.compress(info.tobuf(format=tarfile.GNU_FORMAT)))
        for _ in range(size >> 20):
            f.write(stored.compress(bytes(1 << 20)))
        f.write(stored.compress(bytes(1024)) + stored.flush())
    r = subprocess.run(["bash", "-c", limited, "-", "-q", "cradlebin", "test", "out.cradle"], cwd=tmp_path,
                       capture_output=True)
    (tmp_path / "out.cradle").unlink()
    assert (r.returncode, r.stderr) == (0, b"")
    assert "\u2713 Architecture count (1)" in r.stdout.decode()


# --- create failures -----------------------------------------------------------------------------

ENOENT = "No such file or directory (os error 2)"
CREATE_ERRORS = [
    ("version without digits", dict(version="latest"),
     "Error: Invalid version 'latest': must be valid semver (e.g., 1.0.0)\n"),
    ("empty version", dict(version=""), "Error: Invalid version '': must be valid semver (e.g., 1.0.0)\n"),
    ("blank in name", dict(corvel="al pha"),
     "Error: Invalid corvel name 'al pha': must contain only alphanumeric characters and hyphens\n"),
    ("dot in name", dict(corvel="alpha.x"),
     "Error: Invalid corvel name 'alpha.x': must contain only alphanumeric characters and hyphens\n"),
    ("no flintBins of the corvel", dict(corvel="gamma"), "Error: No flintBins found for corvel 'gamma' in dist\n"),
    ("missing directory", dict(flintbins="nodir"), "Error: flintBins directory not found: nodir\n"),
    ("directory is a file", dict(flintbins="dist/alpha-x86_64"),
     "Error: I/O error: Not a directory (os error 20)\n\nCaused by:\n    Not a directory (os error 20)\n"),
    ("output directory missing", dict(out="nodir/out.cradle"),
     f"Error: I/O error: {ENOENT}\n\nCaused by:\n    {ENOENT}\n"),
    ("unreadable flintBin", dict(corvel="alpha", broken=True),
     f"Error: I/O error: {ENOENT}\n\nCaused by:\n    {ENOENT}\n"),
]


@pytest.mark.parametrize("name,opts,err", CREATE_ERRORS, ids=[c[0] for c in CREATE_ERRORS])
def test_create_failures(tmp_path, name, opts, err):
    corvel = opts.get("corvel", "alpha")
    files = {"alpha-x86_64": X86, "beta-x86_64": X86}
    if corvel != "gamma":
        files[f"{corvel}-x86_64"] = X86
    dist = make_dist(tmp_path, files)
    if opts.get("broken"):
        os.symlink("gone", dist / "alpha-aarch64")
    r = run_tamsel("-q", "cradlebin", "create", "--corvel", corvel,
                   "--version", opts.get("version", "1.0.0"), "--flintbins", opts.get("flintbins", "dist"),
                   "-o", opts.get("out", "out.cradle"), cwd=tmp_path)
    assert r.status == 1
    assert r.out == status("info", f"Creating cradleBin for {opts.get('corvel', 'alpha')} "
                                   f"v{opts.get('version', '1.0.0')} {NOTE}")
    assert r.err == err
    assert not (tmp_path / "out.cradle").exists() and not (tmp_path / "nodir").exists()
    assert [n for n in os.listdir(tmp_path) if n.startswith(".out.cradle")] == []


def test_failed_build_leaves_an_earlier_output_alone(tmp_path):
    make_dist(tmp_path, {"alpha-x86_64": X86})
    (tmp_path / "out.cradle").write_bytes(b"earlier")
    r = run_tamsel("-q", "cradlebin", "create", "--corvel", "alpha", "--version", "v", "--flintbins", "dist",
                   "-o", "out.cradle", cwd=tmp_path)
    assert r.status == 1
    assert (tmp_path / "out.cradle").read_bytes() == b"earlier"


def limit_file_size():
    import resource
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit then fails with EFBIG
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


OUTPUT_FAILURES = [
    ("link dangling into a directory", "link.cradle", ENOENT),
    ("a directory", "outdir", "Is a directory (os error 21)"),
    ("a full device", "/dev/full", "No space left on device (os error 28)"),
    ("past the file size limit", "out.cradle", "File too large (os error 27)"),
]


@pytest.mark.parametrize("name,out,cause", OUTPUT_FAILURES, ids=[c[0] for c in OUTPUT_FAILURES])
def test_output_failures_are_io_errors_and_leave_nothing_behind(tmp_path, name, out, cause):
    make_dist(tmp_path, {"alpha-x86_64": os.urandom(64 << 10)})
    (tmp_path / "sub").mkdir()
    (tmp_path / "outdir").mkdir()
    os.symlink("sub/missing.cradle", tmp_path / "link.cradle")
    # Written to a temporary file and renamed: a failed write leaves an earlier output whole.
    (tmp_path / "out.cradle").write_bytes(b"earlier")
    before = sorted(os.listdir(tmp_path))
    r = subprocess.run([TAMSEL, "-q", "cradlebin", "create", "--corvel", "alpha", "--version", "1", "--flintbins",
                        "dist", "-o", out], cwd=tmp_path, capture_output=True, text=True, timeout=60,
                       preexec_fn=limit_file_size if name == "past the file size limit" else None)
    assert (r.returncode, r.stdout) == (1, status("info", f"Creating cradleBin for alpha v1 {NOTE}"))
    assert r.stderr == f"Error: I/O error: {cause}\n\nCaused by:\n    {cause}\n"
    assert sorted(os.listdir(tmp_path)) == before
    assert os.listdir(tmp_path / "sub") == os.listdir(tmp_path / "outdir") == []
    assert (tmp_path / "out.cradle").read_bytes() == b"earlier"


@pytest.mark.parametrize("cwd,flintbins,out", [("dist", ".", "alpha-1.0.0.cradle"),
                                             (".", "dist", "dist/../dist/alpha-1.0.0.cradle")])
def test_an_output_inside_the_flintbins_directory_is_never_packed(tmp_path, cwd, flintbins, out):
    d = make_dist(tmp_path, {"alpha-x86_64": X86, "alpha-aarch64": ARM})
    built = []
    for _ in range(3):
        r = run_tamsel("-q", "cradlebin", "create", "--corvel", "alpha", "--version", "1.0.0", "--flintbins",
                       flintbins, "-o", out, cwd=tmp_path / cwd, env={"SOURCE_DATE_EPOCH": "1700000000"})
        assert (r.status, r.err) == (0, "")
        assert r.out.endswith(status("info", "Targets: aarch64, x86_64"))
        built.append((d / "alpha-1.0.0.cradle").read_bytes())
    assert built[0] == built[1] == built[2]
    with tarfile.open(fileobj=io.BytesIO(built[2][built[2].index(MARKER) + len(MARKER):]), mode="r:gz") as tar:
        assert sorted(tar.getnames()) == ["flintbins/alpha-aarch64", "flintbins/alpha-x86_64"]


@pytest.mark.parametrize("out,made", [("dist/alpha-x86_64", None), ("dist/../dist/alpha-x86_64", None),
                                      ("link", os.symlink), ("hard", os.link)])
def test_an_output_that_is_an_input_is_refused_before_anything_is_written(tmp_path, out, made):
    d = make_dist(tmp_path, {"alpha-x86_64": X86, "alpha-aarch64": ARM})
    if made:
        made(d / "alpha-x86_64", tmp_path / out)
    before = sorted(os.listdir(tmp_path)), sorted(os.listdir(d))
    r = run_tamsel("-q", "cradlebin", "create", "--corvel", "alpha", "--version", "1", "--flintbins", "dist",
                   "-o", out, cwd=tmp_path)
    assert r.status == 1
    assert r.err == (f"Error: Output {out} is the flintBin dist/alpha-x86_64: "
                     "a cradleBin never replaces one of its inputs\n")
    assert (d / "alpha-x86_64").read_bytes() == X86
    assert (sorted(os.listdir(tmp_path)), sorted(os.listdir(d))) == before


@pytest.mark.parametrize("name,shown", [
    ("alpha-x86\n64", r'"dist/alpha-x86\n64"'),
    ("alpha-x86_64\n", r'"dist/alpha-x86_64\n"'),
])
def test_flintbin_names_with_a_line_feed_are_refused(tmp_path, name, shown):
    r = create(tmp_path, "alpha", {"alpha-aarch64": ARM, name: X86}, extra=("-q",))
    assert (r.status, r.out) == (1, status("info", f"Creating cradleBin for alpha v1.0.0 {NOTE}"))
    assert r.err == f"Error: Invalid flintBin name {shown}: must not contain a line feed\n"
    assert os.listdir(tmp_path) == ["dist"]


@pytest.mark.parametrize("target", ["c\x01d", "x86_64\t", "x86_64\r", "\x1b[31mx86_64", "x86_64\x7f", "x86_64\u0085"])
def test_flintbin_names_with_other_control_characters_build_and_install(tmp_path, target):
    r = create(tmp_path, "alpha", {f"alpha-{target}": X86}, extra=("-q",))
    assert (r.status, r.err) == (0, "")
    assert r.out == (status("info", f"Creating cradleBin for alpha v1.0.0 {NOTE}")
                     + status("ok", "cradleBin created: out.cradle") + status("info", f"Targets: {target}"))
    head, payload = split(tmp_path / "out.cradle")
    import tomllib
    toml = head.decode().split("__METADATA_START__\n")[1].split("\n__METADATA_END__")[0]
    assert tomllib.loads(toml)["architectures"] == {target: f"dist/alpha-{target}"}
    listing = subprocess.run(["tar", "-tzf", "-", "--quoting-style=literal"], input=payload,
                             capture_output=True, check=True).stdout.decode()
    assert listing == f"flintbins/alpha-{target}\n"
    assert run_test("out.cradle", tmp_path).status == 0
    p = run_installer(tmp_path, tmp_path / "out.cradle", "x86_64")
    assert p.returncode == 0, p.stderr
    assert (tmp_path / "inst/alpha").read_bytes() == X86


@pytest.mark.parametrize("corvel,version", [("my_corvel", "2"), ("caf\u00e9-\u0661\u00b2", "v2"),
                                            ("\u03b1\u03bb\u03c6\u03b1", "1.0.0-beta")])
def test_names_and_versions_that_pass(tmp_path, corvel, version):
    r = create(tmp_path, corvel, {f"{corvel}-x86_64-unknown-linux-gnu": X86}, version=version)
    assert r.status == 0, r.err
    assert run_test("out.cradle", tmp_path).status == 0


def test_metadata_strings_are_escaped_and_read_back(tmp_path):
    # A file name with a quote and a backslash goes into the metadata as a TOML basic string.
    name = 'alpha-x86_64 "q" \\ .flintbin'
    r = create(tmp_path, "alpha", {name: X86})
    assert r.status == 0, r.err
    import tomllib
    toml = split(tmp_path / "out.cradle")[0].decode().split("__METADATA_START__\n")[1].split("\n__METADATA_END__")[0]
    assert tomllib.loads(toml)["architectures"] == {'x86_64 "q" \\ ': f"dist/{name}"}
    assert run_test("out.cradle", tmp_path).status == 0


def test_names_holding_the_end_marker_still_read_back(tmp_path):
    corvel, version = "x__METADATA_END__", "1.0.0__METADATA_END__"
    name = f"{corvel}-__METADATA_END__"
    r = create(tmp_path, corvel, {name: X86}, version=version)
    assert r.status == 0, r.err
    t = run_test("out.cradle", tmp_path)
    assert (t.status, t.err) == (0, ""), t.out
    import tomllib
    toml = split(tmp_path / "out.cradle")[0].decode().split("__METADATA_START__\n")[1].split("\n__METADATA_END__")[0]
    doc = tomllib.loads(toml)
    assert (doc["cradle"]["corvel"], doc["cradle"]["version"]) == (corvel, version)
    assert doc["architectures"] == {"__METADATA_END__": f"dist/{name}"}


def test_many_flintbins_are_read_by_a_bounded_pool(tmp_path):
    # One thread per file ran out of address space here at about 300 files.
    limited = f"ulimit -v 2000000; exec {TAMSEL} \"$@\""
    if subprocess.run(["bash", "-c", limited, "-", "--version"], capture_output=True).returncode != 0:
        pytest.skip("this build cannot start under an address-space limit (sanitizers)")
    make_dist(tmp_path, {f"many-t{i:03}": f"bin {i}\n".encode() for i in range(300)})
    r = subprocess.run(["bash", "-c", limited, "-", "-q", "cradlebin", "create", "--corvel", "many", "--version", "1",
                        "--flintbins", "dist", "-o", "out.cradle"], cwd=tmp_path, capture_output=True)
    assert (r.returncode, r.stderr) == (0, b"")
    assert run_test("out.cradle", tmp_path).status == 0
    with tarfile.open(fileobj=io.BytesIO(split(tmp_path / "out.cradle")[1]), mode="r:gz") as tar:
        members = {m.name: tar.extractfile(m).read() for m in tar.getmembers()}
    assert members == {f"flintbins/many-t{i:03}": f"bin {i}\n".encode() for i in range(300)}


def test_large_payload_compressed_on_several_cores_is_one_valid_member(tmp_path):
    # Big enough to be split across cores; GNU tar and Python must read it back whole.
    rnd = __import__("random").Random(7)
    big = b"".join(bytes(rnd.getrandbits(8) for _ in range(4096)) + b"text %d\n" % i * 500 for i in range(300))
    with open("/proc/self/exe", "rb") as f:
        elf = f.read()
    r = create(tmp_path, "alpha", {"alpha-x86_64-unknown-linux-musl": big, "alpha-aarch64-unknown-linux-musl": elf})
    assert r.status == 0, r.err
    _, payload = split(tmp_path / "out.cradle")
    dec = __import__("zlib").decompressobj(31)
    raw = dec.decompress(payload)
    assert dec.eof and dec.unused_data == b""
    with tarfile.open(fileobj=io.BytesIO(raw), mode="r:") as tf:
        assert tf.extractfile("flintbins/alpha-x86_64-unknown-linux-musl").read() == big
        assert tf.extractfile("flintbins/alpha-aarch64-unknown-linux-musl").read() == elf
    (tmp_path / "p.tgz").write_bytes(payload)
    subprocess.run(["tar", "-xzf", "p.tgz"], cwd=tmp_path, check=True)
    assert (tmp_path / "flintbins/alpha-x86_64-unknown-linux-musl").read_bytes() == big
    assert run_test("out.cradle", tmp_path).status == 0


def big_flintbins(size):
    """Files that take several compression pieces, with some redundancy so the pieces differ in length."""
    import random
    rng = random.Random(7)
    words = [bytes(rng.randrange(256) for _ in range(rng.randrange(3, 40))) for _ in range(2000)]
    out = {}
    for target in ("x86_64-unknown-linux-musl", "aarch64-unknown-linux-musl"):
        chunks, n = [], 0
        while n < size:
            w = words[rng.randrange(len(words))]
            chunks.append(w)
            n += len(w)
        out[f"rep-{target}"] = b"".join(chunks)[:size]
    return out


@pytest.mark.skipif(shutil.which("taskset") is None or len(os.sched_getaffinity(0)) < 2,
                    reason="needs taskset and two cores")
def test_same_bytes_on_one_core_and_on_all(tmp_path):
    files = big_flintbins(6 << 20)
    make_dist(tmp_path, files)
    args = ["cradlebin", "create", "--corvel", "rep", "--version", "1.0.0", "--flintbins", "dist", "-o"]
    env = {**os.environ, "SOURCE_DATE_EPOCH": "1700000000"}
    one = subprocess.run(["taskset", "-c", "0", TAMSEL, "-q", *args, "one.cradle"], cwd=tmp_path, env=env,
                         capture_output=True)
    assert one.returncode == 0, one.stderr
    all_cores = subprocess.run([TAMSEL, "-q", *args, "all.cradle"], cwd=tmp_path, env=env, capture_output=True)
    assert all_cores.returncode == 0, all_cores.stderr
    assert (tmp_path / "one.cradle").read_bytes() == (tmp_path / "all.cradle").read_bytes()
    head, payload = split(tmp_path / "one.cradle")
    assert b'created = "2023-11-14T22:13:20+00:00"' in head
    with tarfile.open(fileobj=io.BytesIO(payload), mode="r:gz") as tar:
        got = {m.name: tar.extractfile(m).read() for m in tar.getmembers()}
    assert got == {f"flintbins/{k}": v for k, v in files.items()}
    assert len(payload) <= len(gzip.compress(b"".join(files.values()), 9)) + 4096


@pytest.mark.parametrize("value", ["", "-1", "1.5", "abc", "99999999999999999999"])
def test_source_date_epoch_that_is_not_a_time_is_refused(tmp_path, value):
    r = create(tmp_path, "alpha", {"alpha-x86_64": X86}, extra=("-q",), env={"SOURCE_DATE_EPOCH": value})
    assert r.status == 1
    assert r.err == f'Error: SOURCE_DATE_EPOCH is not a whole number of seconds: "{value}"\n'
    assert not (tmp_path / "out.cradle").exists()


@pytest.mark.parametrize("value", ["9223372037", "253402300799"])
def test_source_date_epoch_is_recorded_to_the_end_of_year_9999(tmp_path, value):
    # 9223372037 is the first second a count of nanoseconds in 64 bits cannot hold.
    import datetime
    r = create(tmp_path, "alpha", {"alpha-x86_64": X86}, extra=("-q",), env={"SOURCE_DATE_EPOCH": value})
    assert (r.status, r.err) == (0, "")
    created = datetime.datetime.fromtimestamp(int(value), datetime.timezone.utc).isoformat()
    assert f'\ncreated = "{created}"\n'.encode() in split(tmp_path / "out.cradle")[0]


def test_a_flintbin_that_changes_after_the_check_is_not_packed(tmp_path):
    # /proc files read with content but stat with size 0: to the builder the file changed under it.
    dist = make_dist(tmp_path, {"alpha-x86_64": X86})
    os.symlink("/proc/self/stat", dist / "alpha-aarch64")
    (tmp_path / "out.cradle").write_bytes(b"earlier")
    r = run_tamsel("-q", "cradlebin", "create", "--corvel", "alpha", "--version", "1", "--flintbins", "dist",
                   "-o", "out.cradle", cwd=tmp_path)
    assert r.status == 1
    what = "dist/alpha-aarch64 changed while the cradleBin was being built"
    assert r.err == f"Error: Failed to create archive: {what}\n\nCaused by:\n    {what}\n"
    assert (tmp_path / "out.cradle").read_bytes() == b"earlier"
    assert sorted(os.listdir(tmp_path)) == ["dist", "out.cradle"]


@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_a_flintbin_that_is_not_a_regular_file_fails_instead_of_hanging(tmp_path, kind):
    dist = make_dist(tmp_path, {"alpha-x86_64": X86})
    if kind == "fifo":
        os.mkfifo(dist / "alpha-aarch64")
    else:
        os.symlink("/dev/zero", dist / "alpha-aarch64")
    r = subprocess.run([TAMSEL, "-q", "cradlebin", "create", "--corvel", "alpha", "--version", "1", "--flintbins",
                        "dist", "-o", "out.cradle"], cwd=tmp_path, capture_output=True, timeout=60)
    assert r.returncode == 1
    assert r.stderr == b"Error: I/O error: not a regular file\n\nCaused by:\n    not a regular file\n"
    assert not (tmp_path / "out.cradle").exists()


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_an_interrupted_build_leaves_no_temporary_files(tmp_path, sig):
    make_dist(tmp_path, {"alpha-x86_64": os.urandom(48 << 20)})
    (tmp_path / "out.cradle").write_bytes(b"earlier")
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    p = subprocess.Popen([TAMSEL, "-q", "cradlebin", "create", "--corvel", "alpha", "--version", "1", "--flintbins",
                          "dist", "-o", "out.cradle"], cwd=tmp_path, env={**os.environ, "TMPDIR": str(scratch)},
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # Wait until the build is writing its temporary file, then interrupt it.
    for _ in range(500):
        if any(n.startswith(".out.cradle.tmp-") for n in os.listdir(tmp_path)) or p.poll() is not None:
            break
        time.sleep(0.01)
    p.send_signal(sig)
    p.communicate(timeout=60)
    assert p.returncode in (-sig, 0)
    assert sorted(os.listdir(tmp_path)) == ["dist", "out.cradle", "tmp"]
    assert os.listdir(scratch) == []
    if p.returncode != 0:
        assert (tmp_path / "out.cradle").read_bytes() == b"earlier"
