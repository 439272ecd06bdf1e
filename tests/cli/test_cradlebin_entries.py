"""cradlebin test on payloads of crafted tar entries, with GNU tar extracting the same bytes as the oracle.

The installer runs `tar xzf - -C DIR` and installs a plain file from DIR/flintbins, so `test` passes a
payload only when that extraction leaves exactly the flintBins the metadata names, each once, with their
own bytes.
"""
import gzip
import os
import stat
import subprocess

import pytest

from test_cradlebin import GOOD_TESTS, NOTE, create, results_block, run_test, split
from conftest import status

CORVEL = "alpha"
X = "flintbins/alpha-x86_64-unknown-linux-musl"
A = "flintbins/alpha-aarch64-unknown-linux-musl"
X86 = bytes(range(256)) * 11 + b"x" * 184  # 3,000 bytes
ARM = b"#!/bin/sh\necho aarch64 build\n"
EVIL = b"EVIL"
BOTH = {X: X86, A: ARM}
END = bytes(1024)


def header(name, type="0", size=0, link="", magic=b"ustar  \0", prefix=b""):
    """One tar header block with the size field as given, whatever the type; checksum made right."""
    h = bytearray(512)
    raw = name.encode()
    h[:len(raw)] = raw
    h[100:108] = b"0000755\0"
    h[124:136] = b"%011o\0" % size
    h[136:148] = b"00000000000\0"
    h[156] = ord(type)
    h[157:157 + len(link)] = link.encode()
    h[257:257 + len(magic)] = magic
    h[345:345 + len(prefix)] = prefix
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)


def with_field(block, at, raw):
    """The header block with `raw` at `at` and its checksum made right again."""
    h = bytearray(block[:512])
    h[at:at + len(raw)] = raw
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h) + block[512:]


def padded(data):
    return data + bytes(-len(data) % 512)


def entry(name, data, type="0"):
    return header(name, type, len(data)) + padded(data)


def long_name(name):
    return entry("././@LongLink", name.encode() + b"\0", "L")


def pax(records, type="x"):
    """A pax header ('x' for the next entry, 'g' for all that follow) of (key, value) records."""
    body = b""
    for key, value in records:
        rest = f" {key}={value}\n".encode()
        n = len(rest) + 1
        while len(str(n)) + len(rest) != n:
            n += 1
        body += str(n).encode() + rest
    return entry("PaxHeaders/x", body, type)


BASE = entry(X, X86) + entry(A, ARM)


def packed_by_gnu_tar(*options):
    """BOTH as GNU tar packs them with these options, X holding a hole of 1 MiB."""
    def make(tmp_path):
        src = tmp_path / "src"
        (src / "flintbins").mkdir(parents=True)
        with open(src / X, "wb") as f:
            f.write(X86)
            f.seek(1 << 20, os.SEEK_CUR)
            f.write(b"end")
        (src / A).write_bytes(ARM)
        tar = subprocess.run(["tar", *options, "-C", src, "-cf", "-", "flintbins"], capture_output=True, check=True)
        return tar.stdout, {X: X86 + bytes(1 << 20) + b"end", A: ARM}
    return make


def kind(name, what):
    return f'tar entry "{name}" is {what}: a payload holds only regular files and directories'


def repeated(name, times):
    return f"{name} appears {times} times"


DIR_OVER = 'tar entry "{0}/" makes "{0}" a directory, where the metadata puts a flintBin'

# What GNU tar does with the payload: "fails" (exit status not 0); "wrong" (exit 0, but the flintbins folder
# is not the metadata's flintBins, each once, with their bytes, and nothing but plain files and directories);
# "right"; "right, refused" (right, but an entry `test` refuses, as create never writes it).
#
# name, tar bytes (or a maker of them and of the flintBins they hold), metadata (flintBins, architecture
# count), Payload extraction failure, Architecture count failure, what GNU tar does
ENTRIES = [
    ("hard link sized 512, then a junk block",
     BASE + header("flintbins/alpha-copy", "1", 512, link=X) + b"J" * 512 + END, None,
     kind("flintbins/alpha-copy", "a hard link"), None, "fails"),
    ("hard link sized 1024 over a second header",
     BASE + header("flintbins/alpha-copy", "1", 1024, link=A) + entry(X, EVIL) + END, None,
     kind("flintbins/alpha-copy", "a hard link"), None, "wrong"),
    ("hard link to a missing target", BASE + header("flintbins/alpha-copy", "1", link="flintbins/gone") + END, None,
     kind("flintbins/alpha-copy", "a hard link"), None, "fails"),
    ("symbolic link with a size", BASE + header("flintbins/alpha-link", "2", 512, link="alpha-x86") + b"J" * 512 + END,
     None, kind("flintbins/alpha-link", "a symbolic link"), None, "fails"),
    ("character device", BASE + header("flintbins/alpha-dev", "3") + END, None,
     kind("flintbins/alpha-dev", "a character device"), None, "fails or wrong"),
    ("block device", BASE + header("flintbins/alpha-dev", "4") + END, None,
     kind("flintbins/alpha-dev", "a block device"), None, "fails or wrong"),
    ("FIFO", BASE + header("flintbins/alpha-fifo", "6") + END, None, kind("flintbins/alpha-fifo", "a FIFO"), None,
     "wrong"),
    ("entry of an unknown type", BASE + entry("flintbins/alpha-z", X86, "Z") + END, None,
     kind("flintbins/alpha-z", "an entry of type 'Z'"), None, "wrong"),
    ("volume header", header("release", "V") + BASE + END, None, kind("release", "a volume header"), None,
     "right, refused"),
    ("pax sparse (tar -S --format=pax)", packed_by_gnu_tar("-S", "--format=pax"), None, kind(X, "a sparse file"),
     None, "right, refused"),
    ("GNU sparse (tar -S --format=gnu)", packed_by_gnu_tar("-S", "--format=gnu"), None, kind(X, "a sparse file"),
     None, "right, refused"),
    ("two entries of one name, architecture_count = 2", entry(X, X86) + entry(X, EVIL) + END, ({X: X86}, 2), None,
     repeated(X, 2), "wrong"),
    ("one name spelled three ways", entry(X, X86) + entry(f"./{X.replace('/', '//')}", X86)
     + entry(X.replace("/", "/./"), X86) + END, ({X: X86}, 3), None, repeated(X, 3), "wrong"),
    ("a regular file named with a trailing slash, sized over a header",
     BASE + header("flintbins/alpha-dir/", "0", 1024) + entry(X, EVIL) + END, None, None, repeated(X, 2), "wrong"),
    ("a global pax header naming every entry after it", pax([("path", A)], "g") + BASE + END, None, None,
     repeated(A, 2), "wrong"),
    ("a pax path over a later long name", pax([("path", A)]) + long_name(X) + entry("x", X86) + entry(A, ARM) + END,
     None, None, repeated(A, 2), "wrong"),
    ("a second pax header in place of the first", pax([("path", X)]) + pax([("mtime", "1")]) + entry(A, ARM)
     + entry(A, ARM) + END, None, None, repeated(A, 2), "wrong"),
    ("a flintBin replaced by a directory", BASE + header(X + "/", "5") + END, None, DIR_OVER.format(X), None, "wrong"),
    ("an entry inside a flintBin", BASE + entry(X + "/lib", ARM) + END, None,
     f'tar entry "{X}/lib" makes "{X}" a directory, where the metadata puts a flintBin', None, "fails"),
    ("a file where the flintbins folder goes", entry("flintbins", ARM) + BASE + END, None,
     f'tar entry "flintbins" is a file, where the metadata puts the directory of the flintBin "{A}"', None, "fails"),
    ("a file named as a directory", BASE + entry("flintbins/.", ARM) + END, None,
     'tar entry "flintbins/." is a file named as a directory: tar cannot extract it', None, "fails"),
    ("a file named by an empty pax path", BASE + pax([("path", "")]) + entry("flintbins/alpha-z", ARM) + END, None,
     'tar entry "" is a file named as a directory: tar cannot extract it', None, "fails"),
    ("a header field tar cannot read as a number", BASE + with_field(entry("flintbins/alpha-z", ARM), 136,
                                                                     b"zzzzzzzzzzz\0") + END, None,
     "tar header at byte 4608 has an invalid mtime field", None, "fails"),
    *[(f"a pax {key} record tar cannot read as a number ({value!r})",
       BASE + pax([(key, value)]) + entry("flintbins/alpha-z", ARM) + END, None,
       f"pax header at byte 4608 has an invalid {key} record", None, "fails")
      for key, value in [("mtime", "zzz"), ("mtime", ""), ("mtime", "+5"), ("mtime", ".5"),
                         ("mtime", "9223372036854775808"), ("atime", "q"), ("ctime", "-"), ("uid", "abc"),
                         ("uid", "5 "), ("uid", "4294967296"), ("gid", "-1")]],
    ("pax numbers as tar reads them: a fraction, a sign, leading zeros, the widest ids",
     pax([("mtime", "-1.5"), ("atime", "9223372036854775807"), ("ctime", "1.2.3"), ("uid", "4294967295"),
          ("gid", "0005")]) + BASE + END, None, None, None, "right"),
    ("ustar prefix with a blank version field",
     header(X[10:], size=len(X86), magic=b"ustar\0  ", prefix=b"flintbins") + padded(X86) + entry(A, ARM) + END,
     None, None, None, "right"),
    ("directories, a global pax header and a contiguous file",
     header("flintbins/", "5") + header(X + "/", "5") + pax([("comment", "release 1")], "g") + entry(X, X86, "7")
     + entry(A, ARM) + END, None, None, None, "right"),
]


def what_tar_does(payload, tmp_path, flintbins, count):
    """The installer's `tar xzf - -C DIR` on the payload, judged against the metadata's flintBins."""
    out = tmp_path / "extracted"
    out.mkdir()
    p = subprocess.run(["tar", "xzf", "-", "-C", out], input=payload, capture_output=True)
    if p.returncode != 0:
        return "fails"
    files, odd = {}, []
    for root, dirs, names in os.walk(out):
        for name in dirs + names:
            path = os.path.join(root, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, out)
            if stat.S_ISREG(st.st_mode) and st.st_nlink == 1:
                with open(path, "rb") as f:
                    files[rel] = f.read()
            elif not stat.S_ISDIR(st.st_mode):
                odd.append(rel)
    right = not odd and len(files) == count and files == flintbins
    return "right" if right else "wrong"


@pytest.mark.parametrize("name,tar,metadata,payload_error,count_error,tar_does", ENTRIES, ids=[e[0] for e in ENTRIES])
def test_crafted_entries(tmp_path, name, tar, metadata, payload_error, count_error, tar_does):
    flintbins, count = metadata or (BOTH, 2)
    if callable(tar):
        tar, flintbins = tar(tmp_path)
    r = create(tmp_path, CORVEL, {path.removeprefix("flintbins/"): b"bin" for path in flintbins})
    assert r.status == 0, r.err
    head, _ = split(tmp_path / "out.cradle")
    head = head.replace(f"architecture_count = {len(flintbins)}\n".encode(), f"architecture_count = {count}\n".encode())
    payload = gzip.compress(tar, mtime=0)
    (tmp_path / "out.cradle").write_bytes(head + payload)

    seen = what_tar_does(payload, tmp_path, flintbins, count)
    assert seen in tar_does.removesuffix(", refused").split(" or ")
    passes = payload_error is None and count_error is None
    # The oracle: `test` passes exactly when tar gives the installer the right flintBins, except for the
    # entries that create never writes.
    assert passes == (seen == "right") or tar_does == "right, refused"

    lines = [f"\u2713 {t}" for t in GOOD_TESTS[:5]]
    lines.append(f"\u2713 {GOOD_TESTS[5]}" if payload_error is None else f"\u2717 Payload extraction: {payload_error}")
    lines.append(f"\u2713 Architecture count ({count})" if count_error is None
                 else f"\u2717 Architecture count: {count_error}")
    r = run_test("out.cradle", tmp_path)
    head = status("info", f"Testing cradleBin: out.cradle {NOTE}") + results_block(lines)
    passed = 5 + (payload_error is None) + (count_error is None)
    if passed == 7:
        assert (r.status, r.out, r.err) == (0, head + status("ok", "All tests passed (7/7)"), "")
    else:
        assert (r.status, r.out) == (1, head)
        assert r.err == (status("fail", f"Some tests failed ({passed}/7)")
                         + f"Error: Validation failed: {passed}/7 tests passed\n")


def header_mode(block, mode):
    return with_field(block, 100, b"%07o\0" % mode)


def as_nobody():
    """For a child: the unprivileged user, whom file modes bind."""
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


# tar gives each entry its mode, which binds the installer unless root runs it. name, tar bytes, Payload
# extraction failure (None: the installer, run by an ordinary user, installs the flintBin).
MODES = [
    ("a flintBin its owner cannot read", header_mode(entry(X, X86), 0o311) + entry(A, ARM) + END,
     f'tar entry "{X}" has mode 0311: the installer, unless run by root, could not read it'),
    ("a flintbins folder its owner cannot write", header_mode(header("flintbins/", "5"), 0o500) + BASE + END,
     'tar entry "flintbins/" is a directory of mode 0500: the installer, unless run by root, could not list or '
     'remove it'),
    ("the extraction folder itself, no access", header_mode(header("./", "5"), 0) + BASE + END,
     'tar entry "" is a directory of mode 0000: the installer, unless run by root, could not list or remove it'),
    ("another folder its owner cannot list", header_mode(header("doc/", "5"), 0o300) + entry("doc/README", ARM)
     + BASE + END,
     'tar entry "doc/" is a directory of mode 0300: the installer, unless run by root, could not list or remove it'),
    ("owner-only modes", header_mode(header("flintbins/", "5"), 0o700) + header_mode(entry(X, X86), 0o400)
     + header_mode(entry(A, ARM), 0o400) + header_mode(entry("doc", ARM), 0) + END, None),
]


@pytest.mark.parametrize("name,tar,payload_error", MODES, ids=[m[0] for m in MODES])
def test_modes_the_installer_needs(tmp_path, name, tar, payload_error):
    import shutil
    import tempfile
    from pathlib import Path

    from test_cradlebin import run_installer

    r = create(tmp_path, CORVEL, {path.removeprefix("flintbins/"): b"bin" for path in BOTH})
    assert r.status == 0, r.err
    head, _ = split(tmp_path / "out.cradle")
    # Outside pytest's own folder, which an ordinary user may not enter.
    scratch = Path(tempfile.mkdtemp(prefix="tsl-modes-"))
    try:
        scratch.chmod(0o777)
        cradle = scratch / "out.cradle"
        cradle.write_bytes(head + gzip.compress(tar, mtime=0))
        cradle.chmod(0o755)
        # The oracle: the installer, run by bash as an ordinary user.
        p = run_installer(scratch, cradle, "x86_64", preexec_fn=as_nobody if os.geteuid() == 0 else None)
        installed = scratch / "inst/alpha"
        right = p.returncode == 0 and installed.read_bytes() == X86
        assert right == (payload_error is None), p.stderr

        r = run_test(str(cradle), tmp_path)
        if payload_error is None:
            assert r.status == 0, r.out
        else:
            assert r.status == 1
            assert f"\u2717 Payload extraction: {payload_error}\n" in r.out
    finally:
        subprocess.run(["chmod", "-R", "u+rwx", scratch])
        shutil.rmtree(scratch)
