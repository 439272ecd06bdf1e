"""The command line: which lines are accepted, and where help, version and errors go."""
import os
import re

import pytest

from conftest import run_tamsel

BAD_UTF8 = b"x\xff".decode("utf-8", "surrogateescape")

# (arguments, exit status, stream that carries the output: "out", "err" or None for "don't care")
CASES = [
    ([], 2, "err"),
    (["--help"], 0, "out"),
    (["-h"], 0, "out"),
    (["help"], 0, "out"),
    (["--version"], 0, "out"),
    (["-V"], 0, "out"),
    (["doctor", "--version"], 2, "err"),
    (["doctor", "-V"], 2, "err"),
    (["validate"], 2, "err"),
    (["scaffold"], 2, "err"),
    (["-v"], 2, "err"),
    (["-v", "-q"], 2, "err"),
    (["-v", "validate"], 2, "err"),
    (["validate", "corvel", ".", "-v"], 2, "err"),
    (["doctor", "-v"], 2, "err"),
    (["doctor", "-q"], 2, "err"),
    (["help", "validate", "depot"], 0, "out"),
    (["validate", "help", "depot"], 0, "out"),
    (["validate", "help"], 0, "out"),
    (["help", "nosuch"], 2, "err"),
    (["validate", "depot", "--help"], 0, "out"),
    (["nosuch"], 2, "err"),
    (["validate", "nosuch"], 2, "err"),
    (["validate", "corv"], 2, "err"),
    (["validate", "depot", "--stale-hours", "18446744073709551616"], 2, "err"),
    (["validate", "depot", "--stale-hours", "abc"], 2, "err"),
    (["validate", "depot", "--stale-hours", "-1"], 2, "err"),
    (["validate", "depot", "--stale-hours", ""], 2, "err"),
    (["validate", "depot", "--stale-hours", "+1"], 2, "err"),
    (["validate", "depot", "--stale-hours"], 2, "err"),
    (["validate", "depot", "a", "b"], 2, "err"),
    (["validate", "depot", ""], 2, "err"),
    (["validate", "corvel"], 2, "err"),
    (["validate", "corvel", ""], 2, "err"),
    (["validate", "transport-report", "--corvels-dir="], 2, "err"),
    (["scaffold", "new-corvel", BAD_UTF8, "d"], 2, "err"),
    (["validate", "composition", BAD_UTF8], 2, "err"),
    (["validate", "transport-report", "--exempt", BAD_UTF8], 2, "err"),
    (["sign", "--generate-key"], 2, "err"),
    (["cradlebin", "create", "--corvel", "x", "--version", "1.0.0", "--flintbins", "d"], 2, "err"),
    (["cradlebin", "create", "--corvel", "x", "--version", "1.0.0", "-o", "o"], 2, "err"),
    (["cradlebin", "create", "--version"], 2, "err"),
    (["cradlebin", "create", "--help"], 0, "out"),
    (["scaffold", "systemd", "n", "-x"], 2, "err"),
    (["layout", "a", "b"], 2, "err"),
    (["migrate"], 2, "err"),
    (["migrate", "transport"], 2, "err"),
    # Flags take no value; an option's value is never another option word.
    (["validate", "depot", "d", "--json=false"], 2, "err"),
    (["validate", "depot", "d", "--json=true"], 2, "err"),
    (["--verbose=true", "doctor"], 2, "err"),
    (["sign", "x", "--generate-key=false"], 2, "err"),
    (["validate", "composition", "x", "--triple-first=yes"], 2, "err"),
    (["validate", "depot", "--source", "--json", "d"], 2, "err"),
    (["validate", "composition", "--corvels-dir", "--json", "x"], 2, "err"),
    (["cradlebin", "create", "--corvel", "--version", "1.0.0", "--flintbins", "d", "-o", "o"], 2, "err"),
    (["validate", "transport-report", "--exempt", "-v"], 2, "err"),
]


# An empty value joined with "=" is an empty value, never the next word.
EMPTY_JOINED = [
    (["validate", "depot", "--source=", "corvels"], "--source: a path value must not be empty",
     "tamsel validate depot [OPTIONS] [DEPOT_DIR]"),
    (["sign", "--key=", "signing.key", "app"], "--key: a path value must not be empty", "tamsel sign [OPTIONS] PATH"),
    (["verify", "--pub-key=", "k", "app"], "--pub-key: a path value must not be empty",
     "tamsel verify [OPTIONS] PATH"),
    (["validate", "depot", "--stale-hours=", "5", "corvels"],
     "--stale-hours: invalid value '': expected a whole number from 0 to 18446744073709551615",
     "tamsel validate depot [OPTIONS] [DEPOT_DIR]"),
    (["cradlebin", "create", "--corvel=", "alpha", "--version", "1", "--flintbins", "d", "-o", "o"],
     "The following argument was not expected: alpha", "tamsel cradlebin create [OPTIONS]"),
]


@pytest.mark.parametrize("args,message,usage", EMPTY_JOINED, ids=[" ".join(c[0]) for c in EMPTY_JOINED])
def test_an_empty_joined_value_is_empty(args, message, usage, tmp_path):
    for name in ("corvels", "d"):
        (tmp_path / name).mkdir()
    for name in ("signing.key", "k", "app"):
        (tmp_path / name).write_text("x")
    r = run_tamsel(*args, cwd=tmp_path)
    assert (r.status, r.out) == (2, "")
    assert r.err == f"error: {message}\n\nUsage: {usage}\n\nFor more information, try '--help'.\n"


@pytest.mark.parametrize("args,code,stream", CASES, ids=[" ".join(c[0]) or "(none)" for c in CASES])
def test_exit_status_and_stream(args, code, stream):
    r = run_tamsel(*args)
    assert r.status == code, (r.out, r.err)
    if stream == "out":
        assert r.out and not r.err
    elif stream == "err":
        assert r.err and not r.out


def test_version_line():
    # The build passes its project version; run by hand, any dotted version will do.
    version = os.environ.get("TAMSEL_VERSION")
    out = run_tamsel("--version").out
    if version:
        assert out == f"tamsel {version}\n"
    else:
        assert re.fullmatch(r"tamsel \d+\.\d+\.\d+\n", out)


# A word no command takes is named as typed, with the nearest known word of its level as a tip when one is
# a few edits away. Usage line, stream and status stay those of every rejected line.
TOP_USAGE = "tamsel [OPTIONS] [SUBCOMMAND]"
DEPOT_USAGE = "tamsel validate depot [OPTIONS] [DEPOT_DIR]"
UNKNOWN_WORDS = [
    (["validat", "corvel", "."], "unrecognized subcommand 'validat'", "subcommand exists: 'validate'", TOP_USAGE),
    (["-v", "valdiate"], "unrecognized subcommand 'valdiate'", "subcommand exists: 'validate'", TOP_USAGE),
    (["hlep"], "unrecognized subcommand 'hlep'", "subcommand exists: 'help'", TOP_USAGE),
    (["nosuch", "--bogus"], "unrecognized subcommand 'nosuch'", None, TOP_USAGE),
    (["create"], "unrecognized subcommand 'create'", None, TOP_USAGE),  # a word of another level
    (["--", "x"], "unrecognized subcommand 'x'", None, TOP_USAGE),
    (["validate", "transpor"], "unrecognized subcommand 'transpor'", "subcommand exists: 'transport'",
     "tamsel validate [OPTIONS] [SUBCOMMAND]"),
    (["validate", "corv"], "unrecognized subcommand 'corv'", None, "tamsel validate [OPTIONS] [SUBCOMMAND]"),
    (["cradlebin", "crate"], "unrecognized subcommand 'crate'", "subcommand exists: 'create'",
     "tamsel cradlebin [OPTIONS] [SUBCOMMAND]"),
    (["help", "validate", "depo"], "unrecognized subcommand 'depo'", "subcommand exists: 'depot'",
     "tamsel help [OPTIONS] [COMMAND...]"),
    (["help", "nosuch"], "unrecognized subcommand 'nosuch'", None, "tamsel help [OPTIONS] [COMMAND...]"),
    (["validate", "depot", "--stale-hour", "3"], "unexpected argument '--stale-hour'",
     "argument exists: '--stale-hours'", DEPOT_USAGE),
    (["validate", "depot", "--stale-hour=3"], "unexpected argument '--stale-hour'",
     "argument exists: '--stale-hours'", DEPOT_USAGE),
    (["validate", "depot", "d", "--jsno"], "unexpected argument '--jsno'", "argument exists: '--json'", DEPOT_USAGE),
    (["validate", "depot", "--verbose=true"], "unexpected argument '--verbose'", None, DEPOT_USAGE),
    (["--hlep"], "unexpected argument '--hlep'", "argument exists: '--help'", TOP_USAGE),
    (["--verbos", "doctor"], "unexpected argument '--verbos'", "argument exists: '--verbose'",
     "tamsel doctor [OPTIONS]"),
    (["doctor", "--version"], "unexpected argument '--version'", None, "tamsel doctor [OPTIONS]"),
    (["doctor", "-v"], "unexpected argument '-v'", None, "tamsel doctor [OPTIONS]"),
    (["doctor", "--json=x"], "unexpected argument '--json'", None, "tamsel doctor [OPTIONS]"),
    (["sign", "app", "--keys", "k"], "unexpected argument '--keys'", "argument exists: '--key'",
     "tamsel sign [OPTIONS] PATH"),
    # The mistyped option is named, not the required one it left missing.
    (["cradlebin", "create", "--corvel", "x", "--verison", "1", "--flintbins", "d", "-o", "o"],
     "unexpected argument '--verison'", "argument exists: '--version'", "tamsel cradlebin create [OPTIONS]"),
    (["sign", "--generate-key", "--bogus"], "unexpected argument '--bogus'", None, "tamsel sign [OPTIONS] PATH"),
    (["cradlebin", "create", "stray"], "--corvel is required", None, "tamsel cradlebin create [OPTIONS]"),
    # Surplus words are listed as typed; the "--" that ends the options is not among them.
    (["layout", "a", "b", "c"], "The following arguments were not expected: b c", None,
     "tamsel layout [OPTIONS] [DIR]"),
    (["layout", "--", "a", "-b"], "The following argument was not expected: -b", None,
     "tamsel layout [OPTIONS] [DIR]"),
    (["validate", "corvel", ".", "x", "--bogus"], "The following arguments were not expected: x --bogus", None,
     "tamsel validate corvel [OPTIONS] PATH"),
]


@pytest.mark.parametrize("args,message,tip,usage", UNKNOWN_WORDS, ids=[" ".join(c[0]) for c in UNKNOWN_WORDS])
def test_unknown_words_are_named_with_the_nearest_known_one(args, message, tip, usage):
    tip_lines = f"  tip: a similar {tip}\n\n" if tip else ""
    r = run_tamsel(*args)
    assert (r.status, r.out) == (2, "")
    assert r.err == f"error: {message}\n\n{tip_lines}Usage: {usage}\n\nFor more information, try '--help'.\n"


# The top level's --version and --help win over the top-level flags beside them, in either order;
# `cradlebin create` keeps its own --version, which takes a value.
TOP_LEVEL_EXITS = [
    (["--version", "-v"], "version"),
    (["--version", "--verbose"], "version"),
    (["--version", "-q", "--verbose"], "version"),
    (["-v", "--version"], "version"),
    (["-V", "--verbose"], "version"),
    (["--help", "-v"], "help"),
    (["--help", "--verbose"], "help"),
    (["-q", "--help"], "help"),
]


@pytest.mark.parametrize("args,shown", TOP_LEVEL_EXITS, ids=[" ".join(c[0]) for c in TOP_LEVEL_EXITS])
def test_top_level_version_and_help_win_over_the_flags_beside_them(args, shown):
    expected = run_tamsel("--version" if shown == "version" else "--help").out
    r = run_tamsel(*args)
    assert (r.status, r.out, r.err) == (0, expected, "")


CREATE_VERSION = [
    (["cradlebin", "create", "--version"], "--version: 1 required <VERSION> missing"),
    (["cradlebin", "create", "--corvel", "x", "--version", "-v", "--flintbins", "d", "-o", "o"],
     "a value is required for '--version' but none was supplied"),
]


@pytest.mark.parametrize("args,message", CREATE_VERSION, ids=[" ".join(c[0]) for c in CREATE_VERSION])
def test_create_version_still_needs_its_value(args, message):
    usage = "tamsel cradlebin create [OPTIONS]" if args[-1] == "--version" else "tamsel [OPTIONS] [SUBCOMMAND]"
    r = run_tamsel(*args)
    assert (r.status, r.out) == (2, "")
    assert r.err == f"error: {message}\n\nUsage: {usage}\n\nFor more information, try '--help'.\n"


def test_help_texts_carry_the_declared_descriptions():
    top_short = run_tamsel("-h").out
    top_long = run_tamsel("--help").out
    assert "\U0001F35E Tamsel - The reference MonoBin for Harrowfold" in top_short
    assert ("Tamsel provides tooling for creating, validating, and deploying Harrowfold.\n\n"
            "Use 'tamsel <command> --help' for more information on a specific command.") in top_long
    for word in ["scaffold", "cradlebin", "validate", "sign", "verify", "layout", "migrate", "doctor"]:
        assert word in top_short
    depot = run_tamsel("help", "validate", "depot").out
    assert "Check depot binary freshness (detect stale binaries)" in depot
    assert "Hours after which a binary is considered stale (default: 48)" in depot
    assert "--stale-hours" in depot and "DEPOT_DIR" in depot
    # The help of a group shown as an error is the same text as asked for on purpose.
    assert run_tamsel("validate").err == run_tamsel("validate", "--help").out
    report = run_tamsel("validate", "transport-report", "--help").out
    assert 'Exempt corvels (comma-separated, e.g. "hearthOS,larkMesh,Tamsel")' in report


def test_rejected_lines_name_the_usage_and_the_help_hint():
    err = run_tamsel("validate", "depot", "--stale-hours", "abc").err
    assert "Usage: tamsel validate depot" in err
    assert "--help" in err
