"""Expected output of the structure validators, shared by their end-to-end cases."""
import os

from conftest import status

DIR = object()  # marks a directory in a tree description; None removes an entry of a base tree


def lay_out(root, tree):
    """Creates `tree` (relative path -> text, bytes, DIR, or ("link", target)) under root."""
    for rel, content in tree.items():
        p = root / rel
        if content is DIR:
            p.mkdir(parents=True, exist_ok=True)
            continue
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, tuple):
            os.symlink(content[1], p)
        elif isinstance(content, bytes):
            p.write_bytes(content)
        else:
            p.write_text(content)


def summary(errors, warnings):
    """The closing summary: (stdout, stderr) of the report."""
    out, err = "", ""
    if errors:
        out += "\n" + "".join(f"  \u2717 {e}\n" for e in errors)
        err += status("fail", "Validation errors:")
    if warnings:
        out += "\n" + status("warn", "Warnings:") + "".join(f"  \u26a0 {w}\n" for w in warnings)
    if not errors:
        out += "\n" + status("ok", "Validation passed (with warnings)" if warnings else "All checks passed!")
    else:
        err += f"Error: Validation failed with {len(errors)} error(s)\n"
    return out, err


def corvel_run(path, checks, traits=(), errors=(), warnings=()):
    """Expected (stdout, stderr, status) of `validate corvel`: the Ok lines of checks 1-5, the trait lines."""
    out = status("info", f"Validating corvel at: {path}") + "\n"
    out += "".join(status("ok", c) for c in checks)
    out += status("info", "Checking trait implementations...")
    out += "".join(status("ok", f"  {t}") for t in traits)
    out += "\n"
    s_out, s_err = summary(list(errors), list(warnings))
    return out + s_out, s_err, 1 if errors else 0


ALL_FIVE = ["Cargo.toml found", "specs/ directory found", "crates/ directory found", "README.md found",
            "Core crate found"]
LIFECYCLE = "CorvelLifecycle implemented (lifecycle management)"
HEALTH = "CorvelHealth implemented (health reporting)"
IDENTITY = "CorvelIdentity implemented (identity (via universal adapter))"
DISCOVERY = "CorvelDiscovery implemented (discovery (via universal adapter))"

SCAFFOLDED = {
    "Cargo.toml": "[workspace]\nmembers = [\"crates/*\"]\n",
    "specs": DIR,
    "README.md": "# alpha\n",
    "crates/alpha-core/src/lib.rs": "pub use traits::{CorvelLifecycle, CorvelHealth};\n",
    "crates/alpha-server/src/main.rs": "fn main() {}\n",
}


def monobin_run(path, structure, mono_ok=(), errors=(), warnings=()):
    """Expected run of `validate monobin` whose structure check (`structure`, from corvel_run) passed."""
    s_out, s_err, _ = structure
    out = status("info", f"Validating MonoBin at: {path}") + "\n" + status("info", "Running basic corvel validation...")
    out += s_out + "\n" + status("info", "Checking MonoBin compliance...")
    out += "".join(status("ok", m) for m in mono_ok) + "\n"
    m_out, m_err = summary(list(errors), list(warnings))
    return out + m_out, s_err + m_err, 1 if errors else 0
