"""Every numeric flag of every command refuses a value that is no number of its kind, or out of its
range, as a usage error (exit 2) before the command does anything: never read as a default, as no
limit or as no deadline."""
import json
import os
import pathlib
import re

import pytest

from conftest import run

# What the command list calls a value, and what a usage line calls it back.
UNSIGNED = {"<n>": "an unsigned decimal number", "<count>": "an unsigned decimal number",
            "<tier>": "an unsigned decimal number", "<variant>": "an unsigned decimal number",
            "<bytes>": "a byte count", "<byte-count>": "a byte count", "<size>": "a byte count",
            "<length>": "a byte count", "<mib>": "a number of MiB"}
SECONDS = {"<seconds>": "a number of seconds"}
FRACTION = {"<fraction>": "a fraction from 0 to 1"}
NOUNS = {**UNSIGNED, **SECONDS, **FRACTION}

# Numbers their words read their own way: a bounded fetch's limits (one line names both), a listing's
# row count (anything but a count lists none).
OWN_PLACEHOLDERS = {"<limit>", "<rows>"}

# Bad values for each kind: text, signs, fractions, overflow, the float words.
BAD = {
    "unsigned": ["abc", "-1", "1.5", "", "+", "12x", " 1", "18446744073709551616"],
    "seconds": ["abc", "nan", "inf", "-1", "", "1s", "0x10", "1e999", "+-1"],
    "fraction": ["abc", "nan", "-1", "1.5", "", "inf", "-0.5"],
}
# Flags whose reader is narrower than 64 bits, or scales the figure.
MAXIMA = {"max-redirects": 4294967295, "part-mib": 17592186044415, "rlimit-as-mb": 17592186044415,
          "rlimit-fsize-mb": 17592186044415}


def numeric_flags():
    """(command words, operand count, flag, placeholder) for every numeric flag of the command list
    that opens qor/main.cpp, continuation lines included."""
    out = []
    words, operands = None, 0
    with open(pathlib.Path(__file__).parents[2] / "qor" / "main.cpp", encoding="utf-8") as f:
        for line in f:
            if not line.startswith("//"):
                break
            text = line[2:].rstrip("\n")
            if text.startswith("   qor "):
                synopsis = text[len("   qor "):].split("  ")[0].split()
                cut = next((i for i, w in enumerate(synopsis) if w.startswith(("--", "[--"))), len(synopsis))
                head = synopsis[:cut]
                if "[<words…>]" in head:
                    words = None
                    continue
                # The first of alternative words; only operands that must be given.
                words = [w.split("|")[0] for w in head if not w.startswith(("<", "["))]
                operands = sum(1 for w in head if w.startswith("<"))
                rest = synopsis[cut:]
            elif words is not None and text.strip().startswith(("--", "[--")):
                rest = text.split()
            else:
                if not text.startswith(" "):
                    words = None
                continue
            for flag, value in zip(rest, rest[1:]):
                flag, value = flag.strip("[]"), value.strip("[]")
                if flag.startswith("--") and value in NOUNS:
                    out.append((tuple(words), operands, flag[2:], value))
    return out


FLAGS = numeric_flags()


def test_the_list_names_the_numeric_flags_the_commands_read():
    names = {flag for _, _, flag, _ in FLAGS}
    # The flags a reviewer found read leniently, among all the others.
    assert {"rlimit-as-mb", "rlimit-fsize-mb", "timeout", "rate", "sample-seconds", "spec-variant",
            "isolation-tier", "checkpoint-bytes", "max-redirects", "part-mib"} <= names
    # Every placeholder of a value in the list that names a number is one of those above.
    with open(pathlib.Path(__file__).parents[2] / "qor" / "main.cpp", encoding="utf-8") as f:
        header = "".join(line for line in f if line.startswith("//"))
    placeholders = set(re.findall(r"--[a-z-]+ (<[a-z-]+>)", header))
    assert {"<n>", "<bytes>", "<seconds>", "<fraction>", "<mib>"} <= placeholders
    numeric = re.compile(r"mib|byte|count|size|sec|limit|length|rows|tier|variant|fraction")
    assert not {p for p in placeholders if numeric.search(p)} - set(NOUNS) - OWN_PLACEHOLDERS


def kind_of(placeholder):
    return "seconds" if placeholder in SECONDS else "fraction" if placeholder in FRACTION else "unsigned"


def refuses(args, flag, placeholder, value):
    if args[0] == "ensure" and "--hub" not in args:
        # Without a hub, ensure's own usage line comes first, whatever else is wrong.
        args = [*args, "--hub", "http://127.0.0.1:1"]
    r = run(*args, f"--{flag}", value)
    within = f" up to {MAXIMA[flag]}" if flag in MAXIMA else ""
    line = f'--{flag} takes {NOUNS[placeholder]}{within}, not "{value}"\n'
    if args[0] in ("ensure", "pressure"):
        # These words end every run in their refused event, with the status of every refusal.
        event = json.loads(r.stdout)
        assert (r.returncode, r.stderr, event["event"], event["code"], event["detail"]) == (
            1, "", f"{args[0]}.refused", "NUMBER_RANGE", line[:-1]), (args, value)
        return
    assert (r.returncode, r.stdout, r.stderr) == (2, "", line), (args, value)


@pytest.mark.parametrize("index, words, operands, flag, placeholder", [(i, *f) for i, f in enumerate(FLAGS)],
                         ids=[f"{' '.join(w)} --{f}" for w, _, f, _ in FLAGS])
def test_a_bad_number_is_a_usage_error(tmp_path, index, words, operands, flag, placeholder):
    # The check comes before the command runs: the operands need not exist.
    args = [*words, *[str(tmp_path / f"absent{i}") for i in range(operands)]]
    # One of the kind's bad values each, in turn (the whole list on one flag of each kind below),
    # and one past the maximum where a flag has one.
    bad = BAD[kind_of(placeholder)]
    refuses(args, flag, placeholder, bad[index % len(bad)])
    if flag in MAXIMA:
        refuses(args, flag, placeholder, str(MAXIMA[flag] + 1))
    assert not any(tmp_path.iterdir())


@pytest.mark.parametrize("args, flag, placeholder", [
    (["scrub", "/absent"], "pass", "<n>"),
    (["fetch", "/absent", "m@1", "--hub", "http://127.0.0.1:1"], "timeout", "<seconds>"),
    (["scrub", "/absent"], "rate", "<fraction>"),
])
def test_every_kind_of_bad_value(args, flag, placeholder):
    for value in BAD[kind_of(placeholder)]:
        refuses(args, flag, placeholder, value)


@pytest.mark.parametrize("args", [
    ["scrub", "{root}", "--rate", "0.25"],
    ["scrub", "{root}", "--rate", "+1"],
    ["scrub", "{root}", "--rate", "0"],
    ["scrub", "{root}", "--rate", ".5", "--pass", "+3"],
    ["scrub", "{root}", "--rate", "5e-1"],
])
def test_good_numbers_still_pass(tmp_path, args):
    root = tmp_path / "s"
    assert run("store", "init", root).returncode == 0
    r = run(*[a.format(root=root) for a in args])
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("args, line", [
    (["ingest", "run", "/absent", "m=plain/1", "--rlimit-as-mb", "abc"],
     '--rlimit-as-mb takes a number of MiB up to 17592186044415, not "abc"\n'),
    (["ingest", "run", "/absent", "m=plain/1", "--rlimit-fsize-mb", "17592186044416"],
     '--rlimit-fsize-mb takes a number of MiB up to 17592186044415, not "17592186044416"\n'),
    (["fetch", "/absent", "m@1", "--hub", "http://127.0.0.1:1", "--timeout", "abc"],
     '--timeout takes a number of seconds, not "abc"\n'),
    (["fetch", "/absent", "m@1", "--hub", "http://127.0.0.1:1", "--max-redirects", "4294967296"],
     '--max-redirects takes an unsigned decimal number up to 4294967295, not "4294967296"\n'),
    (["scrub", "/absent", "--rate", "nan"], '--rate takes a fraction from 0 to 1, not "nan"\n'),
    (["scrub", "/absent", "--rate", "-1"], '--rate takes a fraction from 0 to 1, not "-1"\n'),
    (["scrub", "/absent", "--rate", "1.5"], '--rate takes a fraction from 0 to 1, not "1.5"\n'),
    (["ingest", "plan", "m=plain/1", "--source", "a=/absent", "--spec-variant", "x"],
     '--spec-variant takes an unsigned decimal number, not "x"\n'),
])
def test_the_values_a_review_found_accepted_are_refused(args, line):
    r = run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (2, "", line)


DIGEST = "a" * 64
WAIT_REFUSED = "REFUSED NUMBER_RANGE: MORVELIN_LOCK_WAIT takes a whole number of seconds up to 86400, not {}\n"


@pytest.mark.parametrize("args, env, status, stderr", [
    # A flag of one value given twice: which one counts would be a guess.
    (["get", "{root}", DIGEST, "--range", "0:1", "--range", "5:1"], {}, 2,
     "--range is given more than once; it takes one value\n"),
    (["scrub", "{root}", "--rate", "1", "--rate", "0"], {}, 2, "--rate is given more than once; it takes one value\n"),
    (["scrub", "{root}", "--pass", "1", "--pass", "1"], {}, 2, "--pass is given more than once; it takes one value\n"),
    (["gc", "{root}", "--dry-run", "--dry-run"], {}, 2, "--dry-run is given more than once; it takes one value\n"),
    # A lock wait that does not read is refused, never taken for ten minutes.
    *[(["put", "{root}", "{file}"], {"MORVELIN_LOCK_WAIT": v}, 1, WAIT_REFUSED.format(f'"{v}"'))
      for v in ("nan", "inf", "-1", "", "1.5", "10s", "86401")],
    # Flags the list marks repeatable ("…") still take several values: past the flags, this store
    # without a budget is refused by the command itself.
    (["reclaim", "plan", "{root}", "--need", "0", "--keep", "a/b", "--keep", "c/d"], {}, 1, None),
    (["put", "{root}", "{file}"], {"MORVELIN_LOCK_WAIT": "0"}, 0, None),
])
def test_leftover_oddities_are_refused(tmp_path, args, env, status, stderr):
    root = tmp_path / "s"
    assert run("store", "init", root).returncode == 0
    (tmp_path / "f").write_bytes(b"x")
    r = run(*[a.format(root=root, file=tmp_path / "f") for a in args], env={**os.environ, **env})
    assert r.returncode == status, r.stderr
    if stderr is not None:
        assert r.stderr == stderr
