"""The TOML reader against Python's tomllib, on generated and mutated documents: it accepts and rejects what
tomllib does, and its depth guard refuses exactly the documents nested deeper than 257 levels.

The reader is reached through `validate composition --manifest`: a document it reads without a `compositions`
table fails with "missing field `compositions`", one it cannot read with "invalid manifest TOML"."""
import random
import tomllib

import pytest

from conftest import run_tamsel

MAX_DEPTH = 257
BARE = "abcxyzAZ09_-"
def bare(r): return "".join(r.choice(BARE) for _ in range(r.randint(1, 4)))
def basic_str(r):
    pieces = ['a', '.', ' ', '\\"', '\\\\', '#', "'", '\\u00e9', '[', '=']
    body = "".join(r.choice(pieces) for _ in range(r.randint(0, 5)))
    return '"' + body + '"'
def literal_str(r):
    return "'" + "".join(r.choice(['a', '.', ' ', '"', '#', ']', '\\']) for _ in range(r.randint(0, 5))) + "'"
def ml_basic(r):
    body = "".join(r.choice(['a', '.', '\n', '"', '""', '\\"', '\\\n  ', '#']) for _ in range(r.randint(0, 6)))
    return '"""' + body + '"' * r.randint(0, 2) + '"""'
def ml_literal(r):
    body = "".join(r.choice(['a', '.', '\n', "'", "''", '"', '#']) for _ in range(r.randint(0, 6)))
    return "'''" + body + "'" * r.randint(0, 2) + "'''"
def simple_key(r):
    x = r.random()
    if x < 0.7: return bare(r)
    if x < 0.85: return basic_str(r).replace('\\u00e9', 'e')
    return literal_str(r)
def key(r, parts=None):
    n = parts or r.choice([1, 1, 1, 2, 3, r.randint(1, 300)])
    return r.choice([".", " . ", "."]).join(simple_key(r) if i == 0 or r.random() < 0.3 else bare(r) for i in range(n))
def scalar(r):
    return r.choice(["1", "-2", "+3.5", "0.5", "1e10", "6.02e+23", "inf", "nan", "true", "false", "0x1F", "0o17",
                     "1_000", "1979-05-27", "07:32:00", "1979-05-27T07:32:00Z", "1979-05-27 07:32:00.999-07:00",
                     "3.14159"])
def value(r, depth=0):
    x = r.random()
    if depth > 3: x = x * 0.6
    if x < 0.3: return scalar(r)
    if x < 0.4: return basic_str(r)
    if x < 0.45: return literal_str(r)
    if x < 0.5: return ml_basic(r)
    if x < 0.55: return ml_literal(r)
    if x < 0.8:
        sep = r.choice([", ", ",", ",\n", " ,\n  # c\n "])
        items = [value(r, depth + 1) for _ in range(r.randint(0, 4))]
        return "[" + sep.join(items) + (r.choice(["", ","]) if items else "") + "]"
    items = [f"{key(r, r.choice([1,1,2,r.randint(1,120)]))} = {value(r, depth + 1)}" for _ in range(r.randint(0, 3))]
    return "{" + ", ".join(items) + "}"
def document(r):
    lines = []
    for _ in range(r.randint(1, 6)):
        x = r.random()
        if x < 0.15: lines.append("[" + key(r) + "]")
        elif x < 0.2: lines.append("[[" + key(r) + "]]")
        elif x < 0.25: lines.append("# comment . . .")
        elif x < 0.3: lines.append("")
        else: lines.append(f"{key(r)} = {value(r)}" + r.choice(["", " # x.y.z"]))
    return "\n".join(lines) + r.choice(["\n", ""])
def mutate(r, text):
    b = bytearray(text.encode())
    for _ in range(r.randint(1, 3)):
        op = r.random()
        pos = r.randint(0, len(b))
        if op < 0.4 and b: del b[min(pos, len(b) - 1)]
        elif op < 0.8:
            b[pos:pos] = r.choice([b'"', b"'", b'"""', b"'''", b'.', b'[', b']', b'{', b'}', b',', b'\n', b'#', b'=',
                                   b'\\'])
        elif b: b[min(pos, len(b) - 1)] = r.randrange(32, 127)
    return bytes(b)
def depth(doc):
    """Levels on the way to the deepest value: one per key part and one per array, counted without recursion."""
    deepest, stack = 0, [(doc, 0)]
    while stack:
        value, level = stack.pop()
        deepest = max(deepest, level)
        if isinstance(value, dict):
            stack.extend((v, level + 1) for v in value.values())
        elif isinstance(value, list):
            stack.extend((v, level + 1) for v in value)
            deepest = max(deepest, level + 1)
    return deepest


def reference(doc):
    """tomllib's verdict: None for a document it rejects, else its depth."""
    try:
        return depth(tomllib.loads(doc.decode("utf-8")))
    except (tomllib.TOMLDecodeError, UnicodeDecodeError, RecursionError):
        return None


@pytest.mark.parametrize("seed", range(6))
def test_reader_agrees_with_tomllib(tmp_path, seed):
    r = random.Random(seed)
    manifest = tmp_path / "m.toml"
    disagreements = []
    for _ in range(250):
        doc = document(r).encode()
        if r.random() < 0.5:
            doc = mutate(r, doc.decode())
        levels = reference(doc)
        manifest.write_bytes(doc)
        run = run_tamsel("validate", "composition", "x", "--manifest", str(manifest))
        read = "missing field `compositions`" in run.err or "must be a table" in run.err
        guarded = "keys nested more than 256 levels deep" in run.err
        if levels is not None and levels <= MAX_DEPTH:
            ok = read
        elif levels is not None:
            ok = guarded
        else:
            ok = not read
        if not ok:
            disagreements.append((levels, doc[:200], run.err.strip().splitlines()[-1:]))
    assert disagreements == []
