"""Key pairs, signing and verification, end to end: messages, causes, files left and modes,
with b3sum and Python's `cryptography` as independent oracles."""
import os
import random
import shutil
import stat
import subprocess

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from conftest import run_tamsel, status
from write_faults import TOO_LARGE, run_with_file_size_limit

L = 2**252 + 27742317777372353535851937790883648493  # order of the Ed25519 base point
P = 2**255 - 19
D = (-121665 * pow(121666, -1, P)) % P

NOT_FOUND = "No such file or directory (os error 2)"
IS_DIR = "Is a directory (os error 21)"
NOT_UTF8 = "stream did not contain valid UTF-8"
GEN_HINT = "Remove it first if you want to regenerate."
KEY_HINT = "Run `tamsel sign --generate-key` to create a keypair, or specify --key <path>"


def report(message, *causes):
    """The front end's error report on standard error."""
    text = f"Error: {message}"
    if len(causes) == 1:
        text += "\n\nCaused by:\n    " + causes[0]
    elif causes:
        text += "\n\nCaused by:" + "".join(f"\n    {i}: {c}" for i, c in enumerate(causes))
    return text + "\n"


def io_causes(os_message):
    return (f"I/O error: {os_message}", os_message)


def snapshot(root):
    """Every entry under root with its kind, mode and contents, to tell what a run changed."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            content = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            elif stat.S_ISLNK(st.st_mode):
                content = os.readlink(path)
            entries[os.path.relpath(path, root)] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), content)
    return entries


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def b3(path):
    out = subprocess.run(["b3sum", "--no-names", str(path)], check=True, capture_output=True, text=True).stdout
    return bytes.fromhex(out.strip())


def decompresses(encoding):
    """Whether 32 bytes decode to a point of edwards25519 (RFC 8032, 5.1.3), computed here."""
    y = int.from_bytes(encoding, "little") & ((1 << 255) - 1)
    x2 = (y * y - 1) * pow(D * y * y + 1, -1, P) % P
    return x2 == 0 or pow(x2, (P - 1) // 2, P) == 1


@pytest.fixture
def umask0():
    """Files get exactly the mode tamsel asks for."""
    old = os.umask(0)
    yield
    os.umask(old)


SEED = bytes(range(32))


@pytest.fixture
def signer(tmp_path):
    """A directory holding signing.key / signing.pub for a fixed seed, and a file "app"."""
    sk = Ed25519PrivateKey.from_private_bytes(SEED)
    (tmp_path / "signing.key").write_text(SEED.hex() + "\n")
    (tmp_path / "signing.key").chmod(0o600)
    (tmp_path / "signing.pub").write_text(sk.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex() + "\n")
    (tmp_path / "app").write_bytes(b"corvel binary\n")
    return tmp_path


def sign_with_python(path, seed=SEED):
    return Ed25519PrivateKey.from_private_bytes(seed).sign(b3(path))


# --- key generation --------------------------------------------------------------------------

def test_generate_writes_a_key_pair_with_safe_modes_and_refuses_to_replace_it(tmp_path, umask0):
    r = run_tamsel("sign", "--generate-key", "whatever", cwd=tmp_path)
    assert r.status == 0, r.err
    assert r.out == (status("ok", "Generated signing key: signing.key")
                     + status("ok", "Generated public key: signing.pub")
                     + status("info", "Keep the signing key secure. Distribute the public key for verification."))
    assert r.err == ""
    key, pub = (tmp_path / "signing.key").read_bytes(), (tmp_path / "signing.pub").read_bytes()
    for text in (key, pub):
        assert len(text) == 65 and text.endswith(b"\n")
        assert all(c in b"0123456789abcdef" for c in text[:64])
    assert mode(tmp_path / "signing.key") == 0o600
    assert mode(tmp_path / "signing.pub") == 0o644
    derived = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(key.decode())).public_key()
    assert derived.public_bytes(Encoding.Raw, PublicFormat.Raw) == bytes.fromhex(pub.decode())

    before = snapshot(tmp_path)
    again = run_tamsel("sign", "--generate-key", "x", cwd=tmp_path)
    assert (again.status, again.out) == (1, "")
    assert again.err == report(f"Key already exists: signing.key\n{GEN_HINT}")
    assert snapshot(tmp_path) == before

    # Fresh randomness each time.
    other = tmp_path / "second"
    other.mkdir()
    assert run_tamsel("sign", "--generate-key", "x", cwd=other).status == 0
    assert (other / "signing.key").read_bytes() != key


def setup_dangling_link(d):
    os.symlink("elsewhere/target", d / "signing.key")


def setup_key_dir(d):
    (d / "signing.key").mkdir()


def setup_key_file(d):
    (d / "signing.key").write_text("not even hex\n")


@pytest.mark.parametrize("setup", [setup_key_file, setup_key_dir, setup_dangling_link])
def test_generate_refuses_any_existing_entry(tmp_path, setup):
    setup(tmp_path)
    before = snapshot(tmp_path)
    r = run_tamsel("sign", "--generate-key", "x", cwd=tmp_path)
    assert (r.status, r.out, r.err) == (1, "", report(f"Key already exists: signing.key\n{GEN_HINT}"))
    assert snapshot(tmp_path) == before


def test_generate_with_key_path(tmp_path, umask0):
    missing = run_tamsel("sign", "--generate-key", "x", "--key", "keys/release.key", cwd=tmp_path)
    assert (missing.status, missing.out) == (1, "")
    assert missing.err == report("Failed to write signing key to keys/release.key", NOT_FOUND)
    assert snapshot(tmp_path) == {}

    (tmp_path / "keys").mkdir()
    ok = run_tamsel("sign", "--generate-key", "x", "--key", "keys/release.key", cwd=tmp_path)
    assert ok.status == 0, ok.err
    assert status("ok", "Generated public key: keys/release.pub") in ok.out
    assert mode(tmp_path / "keys/release.key") == 0o600 and mode(tmp_path / "keys/release.pub") == 0o644

    # An existing public key is replaced; a name without extension gets ".pub" appended.
    (tmp_path / "mykey.pub").write_text("old\n")
    assert run_tamsel("sign", "--generate-key", "x", "--key", "mykey", cwd=tmp_path).status == 0
    assert len((tmp_path / "mykey.pub").read_bytes()) == 65


@pytest.mark.parametrize("key", ["release.pub", "keys/x.pub", "./.k.pub"])
def test_generate_refuses_a_key_path_its_public_key_would_overwrite(tmp_path, key):
    (tmp_path / "keys").mkdir()
    before = snapshot(tmp_path)
    r = run_tamsel("sign", "--generate-key", "x", "--key", key, cwd=tmp_path)
    assert (r.status, r.out) == (1, "")
    assert r.err == report(f"The public key would overwrite the signing key: {key}\nName the signing key with an "
                           "extension other than .pub (for example release.key).")
    assert snapshot(tmp_path) == before


def test_generate_keeps_the_signing_key_when_the_public_key_cannot_be_written(tmp_path, umask0):
    (tmp_path / "signing.pub").mkdir()
    r = run_tamsel("sign", "--generate-key", "x", cwd=tmp_path)
    assert (r.status, r.out) == (1, "")
    assert r.err == report("Failed to write public key to signing.pub", IS_DIR)
    assert len((tmp_path / "signing.key").read_bytes()) == 65
    assert mode(tmp_path / "signing.key") == 0o600


def test_a_failing_random_source_is_an_internal_fault_before_anything_is_written(tmp_path):
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip("no C compiler to build the failing getrandom")
    shim = tmp_path / "shim"
    shim.mkdir()
    (shim / "norandom.c").write_text(
        "#include <errno.h>\n#include <sys/types.h>\n"
        "ssize_t getrandom(void *b, size_t n, unsigned f) { (void)b; (void)n; (void)f; errno = EIO; return -1; }\n")
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(shim / "norandom.so"), str(shim / "norandom.c")], check=True)
    work = tmp_path / "work"
    work.mkdir()
    r = run_tamsel("sign", "--generate-key", "x", cwd=work,
                   env={"LD_PRELOAD": str(shim / "norandom.so"), "ASAN_OPTIONS": "verify_asan_link_order=0"})
    assert r.status == 101, r.err
    assert r.out == ""
    assert "internal fault" in r.err and "Input/output error (os error 5)" in r.err
    assert snapshot(work) == {}


# --- signing ---------------------------------------------------------------------------------

def test_sign_writes_a_sidecar_that_an_independent_ed25519_accepts(signer, umask0):
    r = run_tamsel("sign", "app", cwd=signer)
    assert r.status == 0, r.err
    assert r.out == status("ok", "Signed: app") + status("info", "Signature: app.sig")
    sidecar = (signer / "app.sig").read_bytes()
    assert len(sidecar) == 129 and sidecar.endswith(b"\n") and sidecar[:128] == sidecar[:128].lower()
    assert mode(signer / "app.sig") == 0o644
    # Ed25519 is deterministic: the independent signature over the BLAKE3 digest is the same bytes.
    assert bytes.fromhex(sidecar.decode()) == sign_with_python(signer / "app")
    pub = Ed25519PublicKey.from_public_bytes(bytes.fromhex((signer / "signing.pub").read_text()))
    pub.verify(bytes.fromhex(sidecar.decode()), b3(signer / "app"))

    # Same contents, same key: the same sidecar; an existing sidecar is replaced.
    (signer / "app.sig").write_text("stale\n")
    (signer / "copy").write_bytes((signer / "app").read_bytes())
    assert run_tamsel("sign", "app", cwd=signer).status == 0
    assert run_tamsel("sign", "copy", cwd=signer).status == 0
    assert (signer / "app.sig").read_bytes() == sidecar == (signer / "copy.sig").read_bytes()


def test_sidecar_path_keeps_every_extension(signer):
    (signer / "dist").mkdir()
    (signer / "dist/app.tar.gz").write_bytes(b"tarball")
    r = run_tamsel("sign", "dist/app.tar.gz", cwd=signer)
    assert r.out == status("ok", "Signed: dist/app.tar.gz") + status("info", "Signature: dist/app.tar.gz.sig")
    assert (signer / "dist/app.tar.gz.sig").is_file()


@pytest.mark.parametrize("size", [0, 1, 1023, 1024, 1025, 65536, (1 << 20) - 1, 1 << 20, (1 << 20) + 1,
                                  3 * (1 << 20) + 17])
def test_signatures_of_random_files_match_b3sum_and_cryptography(signer, size):
    data = random.Random(size).randbytes(size)
    (signer / "blob").write_bytes(data)
    assert run_tamsel("sign", "blob", cwd=signer).status == 0
    assert bytes.fromhex((signer / "blob.sig").read_text()) == sign_with_python(signer / "blob")
    # And a signature made by the other implementation verifies here.
    (signer / "blob.sig").write_text(sign_with_python(signer / "blob").hex() + "\n")
    assert run_tamsel("verify", "blob", cwd=signer).status == 0


def key_text(d, text):
    (d / "signing.key").write_bytes(text)


SIGN_FAILURES = [
    # (name, setup, arguments, message, causes)
    ("artifact missing", None, ["nope"], "File not found: nope", ()),
    ("default key missing", lambda d: (d / "signing.key").unlink(), ["app"],
     f"Signing key not found: signing.key\n{KEY_HINT}", ()),
    ("given key missing", None, ["app", "--key", "k/other.key"], f"Signing key not found: k/other.key\n{KEY_HINT}", ()),
    ("key is a directory", lambda d: ((d / "signing.key").unlink(), (d / "signing.key").mkdir()), ["app"],
     "Failed to read signing key from signing.key", (IS_DIR,)),
    ("key not UTF-8", lambda d: key_text(d, b"\xff" + b"a" * 63), ["app"],
     "Failed to read signing key from signing.key", (NOT_UTF8,)),
    ("63 digits", lambda d: key_text(d, b"a" * 63 + b"\n"), ["app"], "Invalid hex: odd number of characters", ()),
    ("non-hex first pair", lambda d: key_text(d, b"zz" + b"a" * 62), ["app"], "Invalid hex at position 0", ()),
    ("bad pair inside", lambda d: key_text(d, b"\n  " + b"a" * 6 + b"-1" + b"a" * 56 + b"\n"), ["app"],
     "Invalid hex at position 6", ()),
    ("62 digits", lambda d: key_text(d, b"a" * 62 + b"\n"), ["app"], "Signing key must be 32 bytes (64 hex chars)", ()),
    ("empty key", lambda d: key_text(d, b""), ["app"], "Signing key must be 32 bytes (64 hex chars)", ()),
    ("artifact unreadable", lambda d: (d / "dir").mkdir(), ["dir"], "Failed to sign dir", io_causes(IS_DIR)),
    # Neither could ever be checked against the signature; a pipe without a writer would block, /dev/zero never end.
    ("artifact a pipe", lambda d: os.mkfifo(d / "pipe"), ["pipe"], "Failed to sign pipe",
     io_causes("not a regular file")),
    ("artifact a device", None, ["/dev/zero"], "Failed to sign /dev/zero", io_causes("not a regular file")),
    ("sidecar not writable", lambda d: (d / "app.sig").mkdir(), ["app"], "Failed to write signature for app",
     io_causes(IS_DIR)),
]


@pytest.mark.parametrize("name,setup,args,message,causes", SIGN_FAILURES, ids=[c[0] for c in SIGN_FAILURES])
def test_sign_failures(signer, name, setup, args, message, causes):
    if setup:
        setup(signer)
    before = snapshot(signer)
    r = run_tamsel("sign", *args, cwd=signer)
    assert (r.status, r.out) == (1, ""), r.err
    assert r.err == report(message, *causes)
    assert snapshot(signer) == before


# What others may read of a key the user made is the user's choice: the key signs, with the two lines alone.
@pytest.mark.parametrize("key_mode", [0o640, 0o604, 0o644])
def test_a_signing_key_others_can_read_signs_with_exactly_the_two_lines(signer, key_mode):
    (signer / "signing.key").chmod(key_mode)
    r = run_tamsel("sign", "app", cwd=signer)
    assert (r.status, r.err) == (0, "")
    assert r.out == status("ok", "Signed: app") + status("info", "Signature: app.sig")
    assert bytes.fromhex((signer / "app.sig").read_text()) == sign_with_python(signer / "app")


@pytest.mark.parametrize("target", ["precious.txt", "gone/target"], ids=["to a file", "dangling"])
@pytest.mark.parametrize("args,path", [(["sign", "app"], "app.sig"), (["cradlebin", "sign", "app"], "app.sig"),
                                       (["sign", "--generate-key", "x", "--key", "new.key"], "new.pub")],
                         ids=["sign", "cradlebin sign", "public key"])
def test_a_link_at_a_written_path_is_replaced_and_what_it_names_left_alone(signer, args, path, target):
    (signer / "precious.txt").write_bytes(b"precious\n")
    os.symlink(target, signer / path)
    r = run_tamsel(*args, cwd=signer)
    assert (r.status, r.err) == (0, "")
    assert (signer / "precious.txt").read_bytes() == b"precious\n"
    assert not (signer / "gone").exists()
    assert not (signer / path).is_symlink()
    written = bytes.fromhex((signer / path).read_text())
    if path == "app.sig":
        assert written == sign_with_python(signer / "app")
    else:
        seed = bytes.fromhex((signer / "new.key").read_text())
        assert written == Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(Encoding.Raw,
                                                                                                PublicFormat.Raw)


def test_a_sidecar_that_cannot_be_written_whole_keeps_the_old_one(signer):
    (signer / "app.sig").write_bytes(b"the earlier signature\n")
    before = snapshot(signer)
    r = run_with_file_size_limit(64, "sign", "app", cwd=signer)
    assert (r.status, r.out) == (1, "")
    assert r.err == report("Failed to write signature for app", *io_causes(TOO_LARGE))
    assert snapshot(signer) == before


# Changes the file named by CHANGE_PATH as CHANGE_HOW says, right after the first read from it: tamsel has
# then hashed its first block and not the rest.
CHANGE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int changed;

static void change(const char *path, const char *how) {
    int fd = open(path, O_RDWR);
    if (fd < 0) abort();
    if (strcmp(how, "grow") == 0) {
        if (pwrite(fd, "more", 4, lseek(fd, 0, SEEK_END)) != 4) abort();
    } else if (strcmp(how, "shrink") == 0) {
        if (ftruncate(fd, 2 << 20) != 0) abort();
    } else {
        /* Same size, bytes already hashed: only the change time can tell. Sleep past the clock tick of
           the test's own write first. */
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, NULL);
        char c;
        if (pread(fd, &c, 1, 0) != 1) abort();
        c ^= 1;
        if (pwrite(fd, &c, 1, 0) != 1) abort();
    }
    close(fd);
}

ssize_t read(int fd, void *buf, size_t n) {
    static ssize_t (*real_read)(int, void *, size_t);
    if (!real_read) real_read = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    ssize_t got = real_read(fd, buf, n);
    const char *path = getenv("CHANGE_PATH"), *how = getenv("CHANGE_HOW");
    if (!changed && got > 0 && path && how) {
        char link[64], name[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t len = readlink(link, name, sizeof name - 1);
        if (len > 0) {
            name[len] = 0;
            if (strcmp(name, path) == 0) {
                changed = 1;
                change(path, how);
            }
        }
    }
    return got;
}
"""


@pytest.fixture(scope="module")
def change_shim(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip("no C compiler to build the shim that changes a file while it is read")
    d = tmp_path_factory.mktemp("shim")
    (d / "change.c").write_text(CHANGE_SHIM)
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(d / "change.so"), str(d / "change.c"), "-ldl"], check=True)
    return d / "change.so"


@pytest.mark.parametrize("how", ["grow", "shrink", "rewrite"])
@pytest.mark.parametrize("command,context", [("sign", "Failed to sign app"),
                                             ("verify", "Verification failed for app")])
def test_a_file_that_changes_while_it_is_hashed_fails_and_writes_nothing(signer, change_shim, command, context, how):
    # Three blocks of hashing: the change lands after the first.
    (signer / "app").write_bytes(random.Random(9).randbytes(3 << 20))
    assert run_tamsel("sign", "app", cwd=signer).status == 0
    sidecar = (signer / "app.sig").read_bytes()
    r = run_tamsel(command, "app", cwd=signer,
                   env={"LD_PRELOAD": str(change_shim), "ASAN_OPTIONS": "verify_asan_link_order=0",
                        "CHANGE_PATH": os.path.realpath(signer / "app"), "CHANGE_HOW": how})
    assert (r.status, r.out) == (1, "")
    assert r.err == report(context, *io_causes("app changed while it was being read"))
    assert (signer / "app.sig").read_bytes() == sidecar
    assert sorted(os.listdir(signer)) == ["app", "app.sig", "signing.key", "signing.pub"]
    # The change did happen, and the sidecar still belongs to the old contents.
    assert len((signer / "app").read_bytes()) == {"grow": (3 << 20) + 4, "shrink": 2 << 20, "rewrite": 3 << 20}[how]
    assert bytes.fromhex(sidecar.decode()) != sign_with_python(signer / "app")


def test_accepted_signing_key_spellings(signer):
    expected = sign_with_python(signer / "app")
    for text in [SEED.hex().upper(), "\n\n" + SEED.hex() + "\n\n", "\t " + SEED.hex() + " \r\n"]:
        (signer / "signing.key").write_text(text)
        r = run_tamsel("sign", "app", cwd=signer)
        assert r.status == 0, (text, r.err)
        assert bytes.fromhex((signer / "app.sig").read_text()) == expected


# --- verification ----------------------------------------------------------------------------

def test_verify_accepts_a_good_signature_and_writes_nothing(signer):
    assert run_tamsel("sign", "app", cwd=signer).status == 0
    before = snapshot(signer)
    r = run_tamsel("verify", "app", cwd=signer)
    assert (r.status, r.out, r.err) == (0, status("ok", "Verified: app"), "")
    assert snapshot(signer) == before


def test_verify_uses_the_given_public_key_and_ignores_signing_pub(signer):
    assert run_tamsel("sign", "app", cwd=signer).status == 0
    os.rename(signer / "signing.pub", signer / "release.pub")
    (signer / "signing.pub").write_text("garbage\n")
    r = run_tamsel("verify", "app", "--pub-key", "release.pub", cwd=signer)
    assert (r.status, r.out) == (0, status("ok", "Verified: app")), r.err


def sidecar(d, text):
    (d / "app.sig").write_bytes(text)


def pub(d, text):
    (d / "signing.pub").write_bytes(text)


def flip_file_byte(d):
    data = bytearray((d / "app").read_bytes())
    data[3] ^= 0x01
    (d / "app").write_bytes(bytes(data))


def flip_signature_byte(d):
    sig = bytearray(bytes.fromhex((d / "app.sig").read_text()))
    sig[40] ^= 0x80
    sidecar(d, sig.hex().encode() + b"\n")


def add_order_to_s(d):
    sig = bytes.fromhex((d / "app.sig").read_text())
    s = int.from_bytes(sig[32:], "little") + L
    sidecar(d, (sig[:32] + s.to_bytes(32, "little")).hex().encode() + b"\n")


def wrong_public_key(d):
    other = Ed25519PrivateKey.from_private_bytes(bytes(32)).public_key()
    pub(d, other.public_bytes(Encoding.Raw, PublicFormat.Raw).hex().encode() + b"\n")


def small_order_public_key(d):
    pub(d, (b"01" + b"00" * 31) + b"\n")  # the identity: decodes, but has order 1


def make_dir(name):
    return lambda d: (d / name).mkdir()


def sig_digits(n):
    return lambda d: sidecar(d, (d / "app.sig").read_bytes()[:n] + b"\n")


SIG_ERROR = "Validation failed: invalid Ed25519 signature: signature error"
INVALID = "invalid"  # marks the rows that end with the ✗ line and "Signature verification failed"

VERIFY_FAILURES = [
    # (name, setup, arguments, message or INVALID, causes)
    ("artifact missing", None, ["nope"], "File not found: nope", ()),
    ("default key missing", lambda d: (d / "signing.pub").unlink(), ["app"],
     "Verifying key not found: signing.pub\nSpecify --pub-key <path>", ()),
    ("given key missing", None, ["app", "--pub-key", "other.pub"],
     "Verifying key not found: other.pub\nSpecify --pub-key <path>", ()),
    ("key is a directory", lambda d: ((d / "signing.pub").unlink(), (d / "signing.pub").mkdir()), ["app"],
     "Failed to read key from signing.pub", io_causes(IS_DIR)),
    ("key not UTF-8", lambda d: pub(d, b"\xfe\xff"), ["app"], "Failed to read key from signing.pub",
     io_causes(NOT_UTF8)),
    ("key odd length", lambda d: pub(d, b"a" * 63), ["app"], "Failed to read key from signing.pub",
     ("Validation failed: hex string has odd length",)),
    ("key bad digits", lambda d: pub(d, b"xy" + b"a" * 62), ["app"], "Failed to read key from signing.pub",
     ("Validation failed: invalid hex: invalid digit found in string",)),
    ("key non-ASCII", lambda d: pub(d, "é".encode() + b"a" * 62), ["app"], "Failed to read key from signing.pub",
     ("Validation failed: invalid hex: invalid digit found in string",)),
    ("key too short", lambda d: pub(d, b"ab" * 31), ["app"], "Failed to read key from signing.pub",
     ("Validation failed: verifying key must be 32 bytes",)),
    ("empty key file", lambda d: pub(d, b""), ["app"], "Failed to read key from signing.pub",
     ("Validation failed: verifying key must be 32 bytes",)),
    ("key not a point", lambda d: pub(d, b"02" + b"00" * 31), ["app"], "Failed to read key from signing.pub",
     ("Validation failed: invalid Ed25519 verifying key: signature error: Cannot decompress Edwards point",)),
    ("sidecar missing", lambda d: (d / "app.sig").unlink(), ["app"], "No .sig sidecar found for app",
     io_causes(NOT_FOUND)),
    ("sidecar is a directory", lambda d: ((d / "app.sig").unlink(), (d / "app.sig").mkdir()), ["app"],
     "No .sig sidecar found for app", io_causes(IS_DIR)),
    ("sidecar 126 digits", sig_digits(126), ["app"], "No .sig sidecar found for app", (SIG_ERROR,)),
    ("sidecar 127 digits", sig_digits(127), ["app"], "No .sig sidecar found for app",
     ("Validation failed: hex string has odd length",)),
    ("sidecar 63 digits", sig_digits(63), ["app"], "No .sig sidecar found for app",
     ("Validation failed: hex string has odd length",)),
    ("sidecar non-hex first pair", lambda d: sidecar(d, b"zz" + (d / "app.sig").read_bytes()[2:]), ["app"],
     "No .sig sidecar found for app", ("Validation failed: invalid hex: invalid digit found in string",)),
    ("sidecar digits split by blanks", lambda d: sidecar(d, (d / "app.sig").read_bytes()[:64] + b"  "
                                                          + (d / "app.sig").read_bytes()[64:]), ["app"],
     "No .sig sidecar found for app", ("Validation failed: invalid hex: invalid digit found in string",)),
    ("empty sidecar", lambda d: sidecar(d, b""), ["app"], "No .sig sidecar found for app", (SIG_ERROR,)),
    ("artifact unreadable", lambda d: ((d / "dir").mkdir(), os.rename(d / "app.sig", d / "dir.sig")), ["dir"],
     "Verification failed for dir", io_causes(IS_DIR)),
    ("one byte of the file changed", flip_file_byte, ["app"], INVALID, ()),
    ("one byte of the signature changed", flip_signature_byte, ["app"], INVALID, ()),
    ("S replaced by S + L", add_order_to_s, ["app"], INVALID, ()),
    ("wrong public key", wrong_public_key, ["app"], INVALID, ()),
    ("small-order public key", small_order_public_key, ["app"], INVALID, ()),
]


@pytest.mark.parametrize("name,setup,args,message,causes", VERIFY_FAILURES, ids=[c[0] for c in VERIFY_FAILURES])
def test_verify_failures(signer, name, setup, args, message, causes):
    assert run_tamsel("sign", "app", cwd=signer).status == 0
    if setup:
        setup(signer)
    before = snapshot(signer)
    r = run_tamsel("verify", *args, cwd=signer)
    assert (r.status, r.out) == (1, ""), r.err
    if message == INVALID:
        assert r.err == status("fail", f"INVALID signature: {args[0]}") + report("Signature verification failed")
    else:
        assert r.err == report(message, *causes)
    assert snapshot(signer) == before


@pytest.mark.parametrize("name,edit", [
    ("upper-case sidecar", lambda d: sidecar(d, (d / "app.sig").read_bytes().upper())),
    ("upper-case public key", lambda d: pub(d, (d / "signing.pub").read_bytes().upper())),
    ("blank lines around both", lambda d: (sidecar(d, b"\n\n" + (d / "app.sig").read_bytes() + b"\r\n\n"),
                                           pub(d, b"\n \n" + (d / "signing.pub").read_bytes() + b"\n\n"))),
    ("no final line feed", lambda d: sidecar(d, (d / "app.sig").read_bytes().rstrip())),
])
def test_verify_accepts_other_spellings(signer, name, edit):
    assert run_tamsel("sign", "app", cwd=signer).status == 0
    edit(signer)
    r = run_tamsel("verify", "app", cwd=signer)
    assert (r.status, r.out) == (0, status("ok", "Verified: app")), r.err


def test_public_keys_are_refused_exactly_when_they_do_not_decompress(signer):
    assert run_tamsel("sign", "app", cwd=signer).status == 0
    rng = random.Random(4)
    seen = set()
    for _ in range(16):
        encoding = rng.randbytes(32)
        seen.add(decompresses(encoding))
        pub(signer, encoding.hex().encode() + b"\n")
        r = run_tamsel("verify", "app", cwd=signer)
        if decompresses(encoding):
            # A random point is not the signer's key: the signature is simply invalid.
            assert r.err.endswith(report("Signature verification failed")), r.err
        else:
            assert r.err.startswith("Error: Failed to read key from signing.pub"), r.err
    assert seen == {True, False}


# --- cradlebin sign --------------------------------------------------------------------------

def test_cradlebin_sign_runs_the_sign_command_with_the_default_key(signer):
    (signer / "alpha.cradle").write_bytes(b"#!/bin/bash\ncradle\n")
    r = run_tamsel("cradlebin", "sign", "alpha.cradle", cwd=signer)
    assert r.status == 0, r.err
    assert r.out == (status("info", "Signing cradleBin: alpha.cradle") + status("ok", "Signed: alpha.cradle")
                     + status("info", "Signature: alpha.cradle.sig"))
    assert bytes.fromhex((signer / "alpha.cradle.sig").read_text()) == sign_with_python(signer / "alpha.cradle")

    missing = run_tamsel("cradlebin", "sign", "beta.cradle", cwd=signer)
    assert (missing.status, missing.out) == (1, status("info", "Signing cradleBin: beta.cradle"))
    assert missing.err == report("File not found: beta.cradle")

    (signer / "signing.key").unlink()
    nokey = run_tamsel("cradlebin", "sign", "alpha.cradle", cwd=signer)
    assert nokey.err == report(f"Signing key not found: signing.key\n{KEY_HINT}")


def test_paths_that_are_not_utf8_are_shown_lossily(signer):
    raw = b"app\xff"
    (signer / os.fsdecode(raw)).write_bytes(b"x")
    name = os.fsdecode(raw)
    shown = "app\ufffd"

    signed = run_tamsel("sign", name, cwd=signer)
    assert (signed.status, signed.err) == (0, "")
    assert signed.out_bytes == (status("ok", f"Signed: {shown}") + status("info", f"Signature: {shown}.sig")).encode()
    verified = run_tamsel("verify", name, cwd=signer)
    assert verified.out_bytes == status("ok", f"Verified: {shown}").encode()
    again = run_tamsel("cradlebin", "sign", name, cwd=signer)
    assert again.out_bytes.startswith(status("info", f"Signing cradleBin: {shown}").encode())

    missing = run_tamsel("verify", os.fsdecode(b"gone\xfe"), cwd=signer)
    assert (missing.status, missing.err_bytes) == (1, report("File not found: gone\ufffd").encode())
    key = run_tamsel("sign", "app", "--key", os.fsdecode(b"k\xfe"), cwd=signer)
    assert key.err_bytes == report(f"Signing key not found: k\ufffd\n{KEY_HINT}").encode()
