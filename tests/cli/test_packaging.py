"""The Debian package scripts/package.sh builds, judged by the Debian tools, and the `cmake --install` layout."""
import filecmp
import gzip
import hashlib
import io
import os
import re
import shutil
import subprocess
import tarfile
from pathlib import Path

import pytest
from debian import copyright as dep5

from cargo_support import CARGO, rust_missing
from conftest import TAMSEL, run_tamsel
from help_support import BUILD_DIR, commands

ROOT = Path(__file__).resolve().parents[2]
VERSION = run_tamsel("--version").out.split()[1]
ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
COMPLETIONS = {"bash": "usr/share/bash-completion/completions/tamsel",
               "zsh": "usr/share/zsh/vendor-completions/_tamsel",
               "fish": "usr/share/fish/vendor_completions.d/tamsel.fish"}
# What usr/bin/tamsel carries besides tamsel's own code, one Files paragraph each after the first: the Debian
# packages that hold the files its patterns name (as `dpkg -S` finds them), its Copyright and its License.
GCC_LICENCE = "GPL-3+ with GCC-Runtime-Library-3.1 exception"
EMBEDDED = [
    ({"libstdc++-12-dev", "libgcc-12-dev"}, "1986-2019 Free Software Foundation, Inc.", GCC_LICENCE),
    ({"libsodium-dev"}, "2013-2017 Frank Denis <j at pureftpd dot org>\n 2005, 2007, 2009 Colin Percival",
     "ISC and BSD-2-clause"),
    ({"libdeflate-dev"}, "2016, 2018 Eric Biggers\n 2017 Jun He <jun.he@linaro.org>", "Expat"),
    ({"libicu-dev"}, "1991-2022 Unicode, Inc.\n 1995-2016 International Business Machines Corporation and others",
     "Unicode-DFS-2016 and ICU"),
    ({"libfmt-dev"}, "2012-2020 Victor Zverovich\n 2018-2020 Remotion (Igor Schulz)\n 2019 Paul Dreik",
     "Expat with embedded exception"),
    ({"libspdlog-dev"}, "2014-2016 Gabi Melman <gmelman1@gmail.com>", "Expat"),
    ({"libtomlplusplus-dev"},
     "2020-2022 Mark Gillard <mark.gillard@outlook.com.au>\n 2008-2009 Bjoern Hoehrmann <bjoern@hoehrmann.de>",
     "Expat"),
    ({"nlohmann-json3-dev"},
     "2013-2022 Niels Lohmann\n 2009 Florian Loitsch\n 2008-2009 Bjoern Hoehrmann <bjoern@hoehrmann.de>", "Expat"),
    ({"libcli11-dev"}, "2017-2020 University of Cincinnati, developed by Henry Schreiner under NSF AWARD 1414736",
     "BSD-3-clause"),
    ({"librust-blake3-dev"}, "2020 Jack O'Connor <oconnor663@gmail.com>\n 2020 Samuel Neves", "CC0-1.0 or Apache-2.0"),
]
# Each of their licences as the copyright files of the packages word it: (package, the licence's name there).
DEBIAN_LICENCES = {
    "ISC": [("libsodium-dev", "ISC")],
    "BSD-2-clause": [("libsodium-dev", "BSD-2-clause")],
    "Expat": [("libdeflate-dev", "Expat"), ("libspdlog-dev", "Expat"), ("libtomlplusplus-dev", "Expat"),
              ("nlohmann-json3-dev", "Expat")],
    "Expat with embedded exception": [("libfmt-dev", "Expat with embedded exception")],
    "BSD-3-clause": [("libcli11-dev", "BSD-3-clause")],
    "CC0-1.0": [("librust-blake3-dev", "CC0-1.0")],
    "Apache-2.0": [("librust-blake3-dev", "Apache-2.0")],
}


def layout():
    """Every file the package installs, below /."""
    pages = ["tamsel"] + [f"tamsel-{p[0]}" for p in commands() if len(p) == 1 and p[0] != "help"]
    return ({"usr/bin/tamsel"} | {f"usr/share/man/man1/{p}.1.gz" for p in pages} | set(COMPLETIONS.values())
            | {f"usr/share/doc/tamsel/{f}" for f in ["README.md", "copyright", "changelog.gz"]})


def package_into(out, env=None):
    p = subprocess.run(["bash", str(ROOT / "scripts" / "package.sh"), str(out)], capture_output=True, text=True,
                       env={**os.environ, "TAMSEL_BUILD_DIR": BUILD_DIR, **(env or {})}, timeout=1800)
    assert p.returncode == 0, p.stderr
    deb = Path(p.stdout.strip())
    assert deb == out / f"tamsel_{VERSION}_{ARCH}.deb" and deb.is_file()
    return deb


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    return package_into(tmp_path_factory.mktemp("package"))


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg", "-x", str(deb), str(root)], check=True)
    return root


def members(deb):
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        return tar.getmembers()


def linked_statically():
    return "TAMSEL_STATIC_DEPS:BOOL=ON" in (Path(BUILD_DIR) / "CMakeCache.txt").read_text().splitlines()


def copyright_of(unpacked):
    return dep5.Copyright((unpacked / "usr/share/doc/tamsel/copyright").read_text().splitlines(True), strict=True)


def words(text):
    """A licence text without its line breaks, indentation and the "." of DEP-5's empty lines."""
    return " ".join(word for word in text.split() if word != ".")


def debian_licence(package, name):
    parsed = dep5.Copyright(Path(f"/usr/share/doc/{package}/copyright").read_text().splitlines(True), strict=False)
    [text] = {p.license.text for p in [*parsed.all_license_paragraphs(), *parsed.all_files_paragraphs()]
              if p.license.synopsis == name and p.license.text}
    return text


def between(text, start, end):
    return text[text.index(start):text.index(end) + len(end)]


def test_lintian_finds_no_error_and_no_warning(deb):
    p = subprocess.run(["lintian", str(deb)], capture_output=True, text=True, timeout=600)
    assert [line for line in p.stdout.splitlines() if line.startswith(("E:", "W:"))] == []
    assert p.returncode == 0, p.stdout


def test_lintian_pedantic_finds_only_the_comment_section_and_two_icu_property_names(deb):
    # CPack strips with plain `strip`, which keeps .comment (dh_strip removes it). The two "misspellings" are
    # in the table of property names of ICU's common library (propname.o), linked in unless TAMSEL_STATIC_DEPS
    # is off: "Inseperable" is Unicode's own alias of the line-break class Inseparable, and "enty" the end of
    # "Manichaean_Twenty" as the trie of that table stores it, after the prefix it shares with other names.
    icu_names = ["I: tamsel: spelling-error-in-binary Inseperable Inseparable [usr/bin/tamsel]",
                 "I: tamsel: spelling-error-in-binary enty entry [usr/bin/tamsel]"]
    p = subprocess.run(["lintian", "-I", "--pedantic", str(deb)], capture_output=True, text=True, timeout=600)
    assert p.stdout.splitlines() == ["I: tamsel: binary-has-unneeded-section .comment [usr/bin/tamsel]",
                                     *(icu_names if linked_statically() else [])]


def test_hardening_check_passes_on_the_installed_binary(unpacked):
    # GCC 12's crtbeginS.o on Debian 12 has no IBT/SHSTK note, so no binary linked here can pass the
    # control-flow check, and -fcf-protection is not among Debian 12's flags: it is the one check left out.
    p = subprocess.run(["hardening-check", "--nocfprotection", str(unpacked / "usr/bin/tamsel")],
                       capture_output=True, text=True, timeout=600)
    assert p.returncode == 0, p.stdout + p.stderr
    found = dict(line.strip().split(": ", 1) for line in p.stdout.splitlines()[1:])
    assert {k: found[k].split(" ")[0] for k in ["Position Independent Executable", "Stack protected",
            "Fortify Source functions", "Read-only relocations", "Immediate binding"]} == {
        "Position Independent Executable": "yes", "Stack protected": "yes", "Fortify Source functions": "yes",
        "Read-only relocations": "yes", "Immediate binding": "yes"}


def test_the_copyright_file_is_machine_readable_and_grants_the_agpl(deb, unpacked):
    parsed = copyright_of(unpacked)
    assert (parsed.header.upstream_name, parsed.header.source) == ("tamsel", "https://github.com/Harrowfold/tamsel")
    first = next(parsed.all_files_paragraphs())
    assert (first.files, first.copyright, first.license) == (("*",), "2026 the Harrowfold Project",
                                                            dep5.License("AGPL-3+", ""))
    [licence] = [p.license for p in parsed.all_license_paragraphs() if p.license.synopsis == "AGPL-3+"]
    full = (ROOT / "LICENSE").read_text()
    assert [line.strip() for line in full.splitlines()[:2]] == ["GNU AFFERO GENERAL PUBLIC LICENSE",
                                                               "Version 3, 19 November 2007"]
    # The grant is the licence's own "how to apply" notice; the whole text follows it.
    notice = full[full.index("    This program is free software"):full.index("licenses/>.") + len("licenses/>.")]
    assert licence.synopsis == "AGPL-3+"
    assert licence.text.startswith("\n".join(line.removeprefix("    ") for line in notice.splitlines()))
    assert licence.text.endswith(full.rstrip("\n"))
    description = subprocess.run(["dpkg-deb", "-f", str(deb), "Description"], capture_output=True, text=True,
                                 check=True).stdout
    assert " tamsel is free software under the GNU Affero General Public License,\n version 3 or later.\n" \
        in description


def test_the_copyright_file_gives_the_notices_of_the_code_the_binary_embeds(unpacked):
    parsed = copyright_of(unpacked)
    packages_of = lambda patterns: {line.split(":")[0] for line in subprocess.run(
        ["dpkg", "-S", *patterns], capture_output=True, text=True, check=True).stdout.splitlines()}
    assert [(packages_of(p.files), p.copyright, p.license) for p in list(parsed.all_files_paragraphs())[1:]] == [
        (packages, holders, dep5.License(name, "")) for packages, holders, name in EMBEDDED]
    texts = {p.license.synopsis: p.license.text for p in parsed.all_license_paragraphs()}
    assert set(texts) == {"AGPL-3+", GCC_LICENCE, "Unicode-DFS-2016", "ICU", *DEBIAN_LICENCES}
    for name, sources in DEBIAN_LICENCES.items():
        for package, theirs in sources:
            assert words(texts[name]) == words(debian_licence(package, theirs)), (name, package)
    # ICU's own LICENSE: the notice of Unicode, Inc. and, for the older code, IBM's.
    icu = subprocess.run(["pkg-config", "--modversion", "icu-uc"], capture_output=True, text=True, check=True)
    sections = re.split(r"^-{20,}$", Path(f"/usr/share/icu/{icu.stdout.strip()}/LICENSE").read_text(), flags=re.M)
    assert words(texts["Unicode-DFS-2016"]) == words(sections[0])
    assert [words(texts["ICU"])] == [words(s) for s in sections if s.strip().startswith("ICU License - ICU 1.8.1 ")]
    # GCC's grant, and the exception whole, from the copyright file of libstdc++.
    gcc = Path("/usr/share/doc/libstdc++-12-dev/copyright").read_text()
    assert words(texts[GCC_LICENCE]).startswith(words(between(gcc, "GCC is free software;", "for more details.")))
    assert words(texts[GCC_LICENCE]).endswith(
        words(between(gcc, "GCC RUNTIME LIBRARY EXCEPTION", "requirements of the license of GCC.")))
    named = re.findall(r"/usr/share/common-licenses/[\w.-]*\w", "\n".join(texts.values()))
    assert sorted(named) == ["/usr/share/common-licenses/Apache-2.0", "/usr/share/common-licenses/CC0-1.0",
                             "/usr/share/common-licenses/GPL-3"]
    assert all(Path(path).is_file() for path in named)


def test_the_package_holds_the_layout_with_debian_modes(deb):
    files = {m.name.removeprefix("./"): m for m in members(deb) if not m.isdir()}
    assert set(files) == layout()
    for name, m in files.items():
        assert (m.uname, m.gname, m.mode) == ("root", "root", 0o755 if name == "usr/bin/tamsel" else 0o644), name
    listed = subprocess.run(["dpkg-deb", "--contents", str(deb)], capture_output=True, text=True).stdout
    assert all(f"./{name}\n" in listed for name in layout())


def test_control_fields_and_depends_from_dpkg_shlibdeps(deb, unpacked, tmp_path):
    fields = dict(line.split(": ", 1) for line in subprocess.run(
        ["dpkg-deb", "-f", str(deb), "Package", "Version", "Architecture", "Section", "Priority", "Depends"],
        capture_output=True, text=True, check=True).stdout.splitlines())
    assert {k: fields[k] for k in ["Package", "Version", "Architecture", "Section", "Priority"]} == {
        "Package": "tamsel", "Version": VERSION, "Architecture": ARCH, "Section": "devel", "Priority": "optional"}
    # dpkg-shlibdeps, run here on the packaged binary, is the oracle of what it links against.
    (tmp_path / "debian").mkdir()
    (tmp_path / "debian" / "control").write_text("")
    shlibs = subprocess.run(["dpkg-shlibdeps", "-O", str(unpacked / "usr/bin/tamsel")], cwd=tmp_path,
                            capture_output=True, text=True, check=True).stdout
    assert shlibs == f"shlibs:Depends={fields['Depends']}\n"
    assert fields["Depends"].startswith("libc6 (>= ")
    # Linked statically, it needs glibc and the gzip reader's inflate library alone.
    if linked_statically():
        assert {d.split(" ")[0] for d in fields["Depends"].split(", ")} in ({"libc6", "libisal2"}, {"libc6", "zlib1g"})


def test_the_unpacked_binary_runs_as_the_built_one(unpacked, tmp_path):
    packaged = str(unpacked / "usr/bin/tamsel")
    run = lambda binary, *args, cwd=None: subprocess.run([binary, *args], capture_output=True, cwd=cwd, timeout=600)
    assert run(packaged, "--version").stdout == f"tamsel {VERSION}\n".encode()
    described = subprocess.run(["file", "-b", packaged], capture_output=True, text=True).stdout
    assert "stripped" in described.strip().split(", ")
    ours, theirs = run(packaged, "doctor"), run(TAMSEL, "doctor")
    assert (ours.returncode, ours.stdout, ours.stderr) == (theirs.returncode, theirs.stdout, theirs.stderr)
    for binary, folder in [(packaged, "packaged"), (TAMSEL, "built")]:
        r = run(binary, "scaffold", "new-corvel", "myCorvel", "Edge relay", "-o", folder, cwd=tmp_path)
        assert r.returncode == 0, r.stderr
    compared = filecmp.dircmp(tmp_path / "packaged", tmp_path / "built")
    assert (compared.left_only, compared.right_only, compared.diff_files) == ([], [], [])


def test_installed_documents_are_what_the_tool_and_the_build_write(unpacked):
    for shell, path in COMPLETIONS.items():
        assert (unpacked / path).read_text() == run_tamsel("completions", shell).out
    for page in (unpacked / "usr/share/man/man1").iterdir():
        built = Path(BUILD_DIR) / "docs" / "man" / page.name.removesuffix(".gz")
        assert gzip.decompress(page.read_bytes()) == built.read_bytes()
    changelog = gzip.decompress((unpacked / "usr/share/doc/tamsel/changelog.gz").read_bytes()).decode()
    assert changelog.startswith(f"tamsel ({VERSION}) ")


def test_the_readme_is_for_users_and_names_every_command_and_where_its_files_are(unpacked):
    readme = (unpacked / "usr/share/doc/tamsel/README.md").read_text()
    assert readme == (ROOT / "doc" / "README.user.md").read_text()
    # Building and testing a clone are the repository's README's.
    assert not any(word in readme for word in ["scripts/", "cmake", "ctest", "pytest"])
    assert [p for p in commands() if "help" not in p and f"`tamsel {' '.join(p)}" not in readme] == []
    pages = sorted(p.name.removesuffix(".1.gz") for p in (unpacked / "usr/share/man/man1").iterdir())
    assert [p for p in pages if f"`man {p}`" not in readme] == []
    assert [path for path in ["usr/share/man/man1", *COMPLETIONS.values()] if f"`/{path}" not in readme] == []


def test_the_readme_first_steps_run_in_order_in_a_fresh_folder(unpacked, tmp_path):
    if CARGO is None:
        rust_missing("cargo is not installed: the README's first steps build the new corvel")
    steps = re.findall(r"^```sh\n(.*?)^```$", (unpacked / "usr/share/doc/tamsel/README.md").read_text(),
                       re.S | re.M)
    assert steps
    env = {k: v for k, v in os.environ.items() if k != "CARGO_TARGET_DIR"}
    env["PATH"] = f"{unpacked / 'usr/bin'}:{os.path.dirname(CARGO)}:{env.get('PATH', '')}"
    p = subprocess.run(["bash", "-euo", "pipefail", "-x", "-c", "\n".join(steps)], cwd=tmp_path, env=env,
                       capture_output=True, text=True, timeout=1800)
    assert p.returncode == 0, p.stdout + p.stderr
    arch = os.uname().machine
    assert (tmp_path / "bin/mycorvel").read_bytes() == (tmp_path / f"dist/mycorvel-{arch}").read_bytes()
    assert (tmp_path / "mycorvel.cradle.sig").is_file()
    shutil.rmtree(tmp_path / "myCorvel" / "target")  # over 100 MB of compiled crates


def test_apt_resolves_the_package(deb):
    p = subprocess.run(["apt-get", "install", "--simulate", str(deb)], capture_output=True, text=True, timeout=600)
    assert p.returncode == 0, p.stdout + p.stderr
    assert f"Inst tamsel ({VERSION} " in p.stdout


def test_building_twice_gives_the_same_bytes_dated_by_the_changelog(deb, tmp_path):
    again = package_into(tmp_path)
    digest = lambda path: hashlib.sha256(path.read_bytes()).hexdigest()
    assert digest(again) == digest(deb)
    epoch = subprocess.run(["dpkg-parsechangelog", "-l", str(ROOT / "CHANGELOG"), "-S", "Timestamp"],
                           capture_output=True, text=True, check=True).stdout.strip()
    assert {m.mtime for m in members(deb)} == {int(epoch)}


def test_an_epoch_given_dates_every_file(tmp_path):
    deb = package_into(tmp_path, {"SOURCE_DATE_EPOCH": "1700000000"})
    assert {m.mtime for m in members(deb)} == {1700000000}


def test_cmake_install_lays_out_the_same_files(tmp_path):
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(tmp_path / "usr")], check=True,
                   capture_output=True)
    installed = {str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if not p.is_dir()}
    assert installed == layout()
