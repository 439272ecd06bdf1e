"""cradlebin create in a release's flow: sidecars beside the flintBins, metadata at its size limit, deep outputs."""
import io
import os
import re
import shutil
import subprocess
import tarfile

import pytest

from conftest import TAMSEL, run_tamsel, status
from test_cradlebin import limit_file_size

MARKER = b"\n__EMBEDDED_PAYLOAD__\n"
LIMIT = 1 << 20
X86 = b"\x7fELF x86_64 build " + bytes(range(256)) * 8
ARM = b"\x7fELF aarch64 build " + bytes(range(255, -1, -1)) * 8


def payload_names(cradle):
    data = cradle.read_bytes()
    with tarfile.open(fileobj=io.BytesIO(data[data.index(MARKER) + len(MARKER):]), mode="r:gz") as tar:
        return sorted(tar.getnames())


def install_on_tmpfs(tmp_path, cradle):
    """Runs the installer as a user would, with its scratch folder on a fresh tmpfs where one can be mounted."""
    scratch, home = tmp_path / "scratch", tmp_path / "home"
    scratch.mkdir()
    home.mkdir()
    env = {"PATH": os.environ["PATH"], "HOME": str(home), "TMPDIR": str(scratch)}
    script = 'mount -t tmpfs none "$TMPDIR" && exec bash "$1"'
    args = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", str(cradle)]
    if shutil.which("unshare") is None or subprocess.run(
            ["unshare", "-m", "true"], capture_output=True).returncode != 0:
        args = ["bash", str(cradle)]
    r = subprocess.run(args, env=env, capture_output=True, text=True, timeout=60)
    return r, home / ".local" / "bin"


@pytest.mark.parametrize("flow", ["sign then pack", "release then pack"])
def test_sidecars_beside_the_flintbins_are_not_packed(tmp_path, flow):
    dist = tmp_path / "dist"
    dist.mkdir()
    (dist / "alpha-x86_64-unknown-linux-musl").write_bytes(X86)
    (dist / "alpha-aarch64-unknown-linux-musl").write_bytes(ARM)
    if flow == "sign then pack":
        assert run_tamsel("sign", "--generate-key", "unused", cwd=tmp_path).status == 0
        for f in sorted(dist.iterdir()):
            assert run_tamsel("-q", "sign", str(f), cwd=tmp_path).status == 0
        sidecars = ["alpha-aarch64-unknown-linux-musl.sig", "alpha-x86_64-unknown-linux-musl.sig"]
    else:
        # What the release workflow leaves beside each binary (b3sum's line; any digest line will do here).
        for f in sorted(dist.iterdir()):
            digest = subprocess.run(["sha256sum", str(f)], capture_output=True, text=True).stdout
            (dist / (f.name + ".b3")).write_text(digest)
        sidecars = ["alpha-aarch64-unknown-linux-musl.b3", "alpha-x86_64-unknown-linux-musl.b3"]
    assert sorted(p.name for p in dist.iterdir() if p.name in sidecars) == sidecars

    r = run_tamsel("-v", "cradlebin", "create", "--corvel", "alpha", "--version", "1.0.0", "--flintbins", "dist",
                   "-o", "out.cradle", cwd=tmp_path, env={"NO_COLOR": "1"})
    assert r.status == 0, r.err
    skipped = sorted(re.findall(r"DEBUG Skipping the sidecar: (\S+)", r.out))
    assert skipped == [f"dist/{name}" for name in sidecars]
    assert r.out.endswith("Targets: aarch64-unknown-linux-musl, x86_64-unknown-linux-musl\n")
    assert payload_names(tmp_path / "out.cradle") == ["flintbins/alpha-aarch64-unknown-linux-musl",
                                                      "flintbins/alpha-x86_64-unknown-linux-musl"]
    assert run_tamsel("-q", "cradlebin", "test", "out.cradle", cwd=tmp_path).status == 0

    installed, bin_dir = install_on_tmpfs(tmp_path, tmp_path / "out.cradle")
    assert installed.returncode == 0, installed.stdout + installed.stderr
    assert "Selected: alpha-x86_64-unknown-linux-musl\n" in installed.stdout
    assert (bin_dir / "alpha").read_bytes() == X86


def test_only_the_sidecar_endings_are_skipped(tmp_path):
    dist = tmp_path / "dist"
    dist.mkdir()
    for name in ["alpha-x86_64.sig.flintbin", "alpha-sig", "alpha-x86_64.b3x", "alpha-b3"]:
        (dist / name).write_bytes(X86)
    r = run_tamsel("-q", "cradlebin", "create", "--corvel", "alpha", "--version", "1", "--flintbins", "dist",
                   "-o", "out.cradle", cwd=tmp_path)
    assert r.status == 0, r.err
    assert payload_names(tmp_path / "out.cradle") == [
        "flintbins/alpha-b3", "flintbins/alpha-sig", "flintbins/alpha-x86_64.b3x", "flintbins/alpha-x86_64.sig"]


def test_a_flintbins_folder_of_sidecars_only_has_no_flintbins(tmp_path):
    dist = tmp_path / "dist"
    dist.mkdir()
    (dist / "alpha-x86_64.sig").write_bytes(b"0" * 128 + b"\n")
    r = run_tamsel("-q", "cradlebin", "create", "--corvel", "alpha", "--version", "1", "--flintbins", "dist",
                   "-o", "out.cradle", cwd=tmp_path)
    assert (r.status, r.err) == (1, "Error: No flintBins found for corvel 'alpha' in dist\n")


def metadata_size(cradle):
    data = cradle.read_bytes()
    start = data.index(b"__METADATA_START__") + len(b"__METADATA_START__")
    return data.index(b"__METADATA_END__", start) - start


def build(tmp_path, version, out="out.cradle"):
    return run_tamsel("-q", "cradlebin", "create", "--corvel", "alpha", "--version", version, "--flintbins",
                      "dist", "-o", out, cwd=tmp_path, env={"SOURCE_DATE_EPOCH": "1700000000"})


def test_metadata_up_to_what_test_reads_is_written_and_one_byte_more_refused(tmp_path):
    dist = tmp_path / "dist"
    dist.mkdir()
    # About 0.95 MiB of metadata; the version's length then brings it to the limit byte by byte.
    for i in range(4000):
        (dist / f"alpha-x86_64-unknown-linux-musl-{i:04d}-{'t' * 80}").write_bytes(b"x")
    assert build(tmp_path, "1", "probe.cradle").status == 0
    room = LIMIT - metadata_size(tmp_path / "probe.cradle")
    assert 0 < room < 100_000

    r = build(tmp_path, "1" * (1 + room))
    assert (r.status, r.err) == (0, "")
    assert metadata_size(tmp_path / "out.cradle") == LIMIT
    t = run_tamsel("-q", "cradlebin", "test", "out.cradle", cwd=tmp_path)
    assert t.status == 0 and t.out.endswith(status("ok", "All tests passed (7/7)"))

    r = build(tmp_path, "1" * (2 + room), "over.cradle")
    assert r.status == 1
    cause = (f"the metadata takes {LIMIT + 1} bytes, more than the {LIMIT} that `cradlebin test` reads; pack "
             "fewer flintBins or name their folder by a shorter path")
    assert r.err == f"Error: Failed to serialize metadata: {cause}\n\nCaused by:\n    {cause}\n"
    assert sorted(os.listdir(tmp_path)) == ["dist", "out.cradle", "probe.cradle"]


def test_twenty_thousand_flintbins_are_refused_before_the_output_is_written(tmp_path):
    dist = tmp_path / "dist"
    dist.mkdir()
    for i in range(20000):
        (dist / f"alpha-x86_64-unknown-linux-musl-{i}").write_bytes(b"x")
    (tmp_path / "out.cradle").write_bytes(b"earlier")
    r = build(tmp_path, "1")
    assert r.status == 1
    assert re.fullmatch(r"Error: Failed to serialize metadata: the metadata takes (\d+) bytes, more than the "
                        rf"{LIMIT} that `cradlebin test` reads; .*\n\nCaused by:\n    .*\n", r.err)
    assert (tmp_path / "out.cradle").read_bytes() == b"earlier"
    assert sorted(os.listdir(tmp_path)) == ["dist", "out.cradle"]


def deep_folder(tmp_path):
    """A folder whose path is longer than PATH_MAX, made a step at a time, and its path as text."""
    step = "d" * 200
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(25):
        os.mkdir(step, dir_fd=fd)
        inner = os.open(step, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = inner
    return fd, "/".join([step] * 25)


def test_outputs_deeper_than_path_max_are_written_and_replaced(tmp_path):
    (tmp_path / "dist").mkdir()
    (tmp_path / "dist" / "alpha-x86_64-unknown-linux-musl").write_bytes(X86)
    fd, deep = deep_folder(tmp_path)
    try:
        out = f"{deep}/out.cradle"
        assert len(str(tmp_path / out)) > os.pathconf("/", "PC_PATH_MAX")
        for _ in range(2):
            r = run_tamsel("-q", "cradlebin", "create", "--corvel", "alpha", "--version", "1", "--flintbins", "dist",
                           "-o", out, cwd=tmp_path)
            assert (r.status, r.err) == (0, "")
            assert os.listdir(fd) == ["out.cradle"]
        t = run_tamsel("-q", "cradlebin", "test", out, cwd=tmp_path)
        assert t.status == 0 and t.out.endswith(status("ok", "All tests passed (7/7)"))

        assert run_tamsel("-q", "sign", "--generate-key", "unused", cwd=tmp_path).status == 0
        sidecars = []
        for _ in range(2):
            r = run_tamsel("-q", "sign", out, cwd=tmp_path)
            assert (r.status, r.err) == (0, "")
            assert sorted(os.listdir(fd)) == ["out.cradle", "out.cradle.sig"]
            with open(os.open("out.cradle.sig", os.O_RDONLY, dir_fd=fd), "rb") as f:
                sidecars.append(f.read())
        assert sidecars[0] == sidecars[1]
        assert run_tamsel("-q", "verify", out, cwd=tmp_path).status == 0
    finally:
        os.close(fd)


def test_a_failed_deep_output_leaves_nothing_behind(tmp_path):
    (tmp_path / "dist").mkdir()
    (tmp_path / "dist" / "alpha-x86_64").write_bytes(os.urandom(64 << 10))
    fd, deep = deep_folder(tmp_path)
    try:
        with open(os.open("out.cradle", os.O_WRONLY | os.O_CREAT, 0o755, dir_fd=fd), "wb") as f:
            f.write(b"earlier")
        r = subprocess.run([TAMSEL, "-q", "cradlebin", "create", "--corvel", "alpha", "--version", "1",
                            "--flintbins", "dist", "-o", f"{deep}/out.cradle"], cwd=tmp_path, capture_output=True,
                           text=True, timeout=60, preexec_fn=limit_file_size)
        cause = "File too large (os error 27)"
        assert (r.returncode, r.stderr) == (1, f"Error: I/O error: {cause}\n\nCaused by:\n    {cause}\n")
        assert os.listdir(fd) == ["out.cradle"]
        with open(os.open("out.cradle", os.O_RDONLY, dir_fd=fd), "rb") as f:
            assert f.read() == b"earlier"
    finally:
        os.close(fd)
