"""The ingest words that read carriers and registries and convert nothing: `ingest plan`,
`ingest source-plan`, `ingest plan --source-plan`, `ingest source-members`, `ingest bank` and
`ingest inspect`, driven over carriers and registries these tests write themselves."""
import json
import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import QOR, ok, run
from safetensors_files import (ORDER, TEXT, TEXT_MEMBER, UNET, UNET_MEMBER,  # noqa: F401 (a fixture)
                               bank, bank_profile, carrier, pair, source_plan, write_json)


def err_line(r):
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert r.stderr.count("\n") == 1, r.stderr
    return r.stderr.rstrip("\n")


# Files named as carriers that no safetensors reader could take, by what they hold: the refusal says
# which file is not a safetensors file, or names the file it will not read whole.
NOT_CARRIERS = {
    "a text file": (b"one line of text, nothing more\n", "CARRIER_HEADER_CAP",
                    "{path} is not a safetensors file: its first 8 bytes, read as a header length, claim {prefix} B, "
                    "past the cap of 16777216 B (refused before allocating)"),
    "an endless stream": (None, "CARRIER_TRUNCATED",
                          "{path} is not a safetensors file, or not a whole one: its header claims 0 B but the file "
                          "holds 0 B in total"),
    "a shard index past its cap": (64 << 20, "SIZE_CAP", "read {path}: 67108864 bytes exceeds cap 16777216"),
    "a bare header past its cap": (64 << 20, "SIZE_CAP", "read {path}: 67108864 bytes exceeds cap 16777216"),
}


@pytest.mark.parametrize("kind", NOT_CARRIERS)
def test_a_file_that_is_no_carrier_is_named_in_its_refusal(tmp_path, kind):
    data, code, said = NOT_CARRIERS[kind]
    if data is None:
        path = "/dev/zero"
    else:
        name = {"a shard index past its cap": "model.safetensors.index.json",
                "a bare header past its cap": "header.json"}.get(kind, "notes.txt")
        path = os.path.realpath(tmp_path / name)
        with open(path, "wb") as f:
            if isinstance(data, int):
                f.write(b"{}")
                f.truncate(data)  # sparse: the cap, not the disk, is what is tested
            else:
                f.write(data)
    prefix = int.from_bytes(data[:8], "little") if isinstance(data, bytes) else 0
    r = run("ingest", "source-plan", "--carrier", path)
    assert err_line(r) == f"REFUSED {code}: " + said.format(path=path, prefix=prefix)


def test_bank_then_source_plan_then_plan_of_it_is_one_story(pair):
    registry = str(pair["dir"] / "new" / "deeper" / "registry.json")
    r = bank_profile(pair, registry)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert [l.split("  ")[0] for l in lines[:2]] == ["banked text_encoder", "banked unet"]
    assert lines[2] == f"2 entries -> {registry}"
    doc = json.load(open(registry))
    profile, = doc["source_profiles"]
    assert profile["name"] == "test.pair/1" and "auto_select" not in profile
    assert [(c["component"], c.get("source_member"), c["variants"][0]["construction_order"])
            for c in profile["components"]] == [
        ("text_encoder", TEXT_MEMBER, ["embed.weight", "final.bias"]),
        ("unet", UNET_MEMBER, ["down.0.weight", "down.0.bias", "up.weight"])]
    assert {e["provenance"]["source"] for e in doc["entries"]} == {"local carrier"}
    assert all(len(e["provenance"]["source_sha256"]) == 64 for e in doc["entries"])

    # Banking the same carriers again replaces their entries: the count stays.
    again = bank(pair, registry, "--source-name", "second look")
    assert again.stdout.splitlines()[-1] == f"2 entries -> {registry}"
    assert {e["provenance"]["source"] for e in json.load(open(registry))["entries"]} == {"second look"}
    assert bank_profile(pair, registry).returncode == 0

    # A registry reached through a link is labelled by the file it names.
    link = pair["dir"] / "registry-link.json"
    os.symlink(registry, link)
    printed = source_plan(pair, link)
    assert printed.returncode == 0, printed.stderr
    plan_path = pair["dir"] / "plan.json"
    assert source_plan(pair, link, "--out", plan_path).returncode == 0
    stored = plan_path.read_text()
    assert printed.stdout == stored + "\n"
    plan = json.loads(stored)
    assert (plan["profile"], plan["converter"], plan["registry"]) == (
        "test.pair/1", "diffusers.identity/1", os.path.realpath(registry))
    assert plan["construction_order"] == ORDER
    assert plan["target"] == "text_encoder=plain/1,unet=plain/1"

    shown = ok("ingest", "plan", "--source-plan", plan_path).stdout.splitlines()
    assert shown[0] == "converter    diffusers.identity/1 (identity)"
    assert "ops          5 tensors \u2014 5 recontain, 0 rekey, 0 permute, 0 unchanged" in shown
    assert not any(l.startswith(("order", "verdict", "key", "planned")) for l in shown)
    # The same conversion previewed from the flags, bound to the same order.
    flags = ok("ingest", "plan", plan["target"], "--source", f"unet={pair['unet']}",
               "--source", f"text_encoder={pair['text']}", "--registry", registry,
               "--order", pair["order"], "--keys").stdout.splitlines()
    assert flags[:2] == [
        f"verdict      text_encoder via safetensors.diffusers -> diffusers.identity/1 (2 keys)",
        f"verdict      unet via safetensors.diffusers -> diffusers.identity/1 (3 keys)"]
    assert flags[2:2 + len(shown)] == shown
    assert [l[13:] for l in flags if l.startswith("key ")] == [k for _, k in ORDER]
    assert flags[-1].startswith("planned in ")

    members = ok("ingest", "source-members", "test.pair/1", "--registry", registry)
    assert members.stdout == f"{TEXT_MEMBER}\n{UNET_MEMBER}\n"


def stale(case, pair, registry, plan_path):
    """Makes the plan at plan_path stale in the way `case` names."""
    if case == "carrier rewritten":
        carrier(pair["text"], TEXT, {"format": "pt"})
    elif case == "registry edited":
        other = carrier(pair["dir"] / "other.safetensors", {"w": ("U8", [3])})
        assert run("ingest", "bank", "safetensors", "identity/1", "--source", f"vae={other}",
                   "--registry", registry).returncode == 0
    elif case == "trailing newline":
        plan_path.write_text(plan_path.read_text() + "\n")
    elif case == "extra key":
        plan_path.write_text(plan_path.read_text()[:-1] + ',"zz":1}')
    elif case == "projected not bool":
        plan_path.write_text(plan_path.read_text().replace('"projected":false', '"projected":1', 1))
    elif case == "endless registry":
        doc = json.loads(plan_path.read_text())
        doc["registry"] = "/dev/zero"
        plan_path.write_text(json.dumps(doc, separators=(",", ":"), sort_keys=True))
    elif case == "carrier gone":
        os.unlink(pair["text"])


STALE = [
    ("carrier rewritten", "REFUSED IDENTITY_MISMATCH: source plan no longer equals the unique plan derived "
                          "from its carrier headers and registry"),
    ("registry edited", "REFUSED IDENTITY_MISMATCH: source plan no longer equals the unique plan derived "
                        "from its carrier headers and registry"),
    ("trailing newline", "REFUSED NON_CANONICAL: read source plan {plan}: source plan bytes are not canonical JSON"),
    ("extra key", 'REFUSED UNKNOWN_FIELD: SourcePlan: unknown field "zz"'),
    ("projected not bool", "REFUSED WRONG_TYPE: SourcePlanSource.projected must be bool, got int"),
    ("endless registry", "REFUSED SIZE_CAP: "),
    ("carrier gone", 'REFUSED IO_FAILED: resolve carrier "{text}": No such file or directory (os error 2)'),
]


@pytest.mark.parametrize("case,line", STALE, ids=[c for c, _ in STALE])
def test_a_plan_that_no_longer_derives_to_itself_is_refused(pair, case, line):
    registry = str(pair["dir"] / "registry.json")
    assert bank_profile(pair, registry).returncode == 0
    plan_path = pair["dir"] / "plan.json"
    assert source_plan(pair, registry, "--out", plan_path).returncode == 0
    ok("ingest", "plan", "--source-plan", plan_path)
    stale(case, pair, registry, plan_path)
    r = run("ingest", "plan", "--source-plan", plan_path)
    expected = line.format(text=os.path.realpath(pair["text"]), plan=plan_path)
    got = err_line(r)
    assert got.startswith(expected) if case == "endless registry" else got == expected
    assert r.stdout == ""


def test_preparation_refusals(pair, tmp_path):
    unet = ("--source", f"unet={pair['unet']}")
    link = tmp_path / "link.json"
    os.symlink(tmp_path / "absent.json", link)
    orders = {
        "object": {"rows": ORDER},
        "arity": [["unet", "a", "b"]],
        "row": ["unet"],
        "key": [["unet", 7]],
        "empty": [],
        "twice": [["unet", "up.weight"], ["unet", "up.weight"]],
        "omits": [["unet", "up.weight"]],
    }
    for name, value in orders.items():
        write_json(tmp_path / f"{name}.json", value)
    (tmp_path / "trailing.json").write_text(json.dumps(ORDER) + " x")
    (tmp_path / "badreg.json").write_text("{}")

    def plan(*flags):
        return run("ingest", "plan", "unet=plain/1", "--source-profile", "as-is/1", *flags)

    cases = [
        ((), "REFUSED MISSING_FIELD: no --source component=path given"),
        (("--source", "unet"), 'REFUSED MISSING_FIELD: --source wants component=path, got "unet"'),
        ((*unet, "--registry", link),
         f"REFUSED IO_FAILED: resolve source registry {link}: No such file or directory (os error 2)"),
        ((*unet, "--registry", tmp_path / "badreg.json"),
         f"REFUSED MISSING_FIELD: {tmp_path / 'badreg.json'}: FingerprintRegistry: missing \"entries\""),
        ((*unet, "--order", tmp_path / "none.json"),
         f"REFUSED IO_FAILED: read construction order {tmp_path / 'none.json'}: No such file or directory (os error 2)"),
        ((*unet, "--order", tmp_path / "object.json"),
         "REFUSED WRONG_TYPE: construction order.rows: expected array, got object"),
        ((*unet, "--order", tmp_path / "arity.json"),
         "REFUSED WRONG_TYPE: construction order row 0 has arity 3, expected 2"),
        ((*unet, "--order", tmp_path / "row.json"),
         "REFUSED WRONG_TYPE: construction order.row: expected array, got string"),
        ((*unet, "--order", tmp_path / "key.json"),
         "REFUSED WRONG_TYPE: construction order.key: expected string, got int"),
        ((*unet, "--order", tmp_path / "empty.json"),
         "REFUSED CONSTRUCTION_ORDER_REQUIRED: artifact production requires a non-empty construction traversal"),
        ((*unet, "--order", tmp_path / "twice.json"),
         'REFUSED TRAVERSAL_INCOMPLETE: construction traversal repeats or invents unet/up.weight'),
        ((*unet, "--order", tmp_path / "omits.json"),
         'REFUSED TRAVERSAL_INCOMPLETE: construction traversal omits 2 tensor(s), first ["unet/down.0.bias", "unet/down.0.weight"]'),
        ((*unet, "--order", tmp_path / "trailing.json"), "REFUSED TRAILING_BYTES: "),
        ((*unet, "--order", "/dev/zero"), "REFUSED SIZE_CAP: "),
    ]
    for flags, line in cases:
        r = plan(*flags)
        got = err_line(r)
        assert got.startswith(line) if line.endswith(": ") else got == line, (flags, got)
        assert r.stdout == "", flags
    # Without --order the preview says so and succeeds.
    r = ok("ingest", "plan", "unet=plain/1", *unet, "--source-profile", "as-is/1")
    assert r.stdout.splitlines()[0] == "order        UNBOUND preview only; run requires --order <json>"


def test_source_plan_refusals(pair):
    u, t = pair["unet"], pair["text"]
    rel = os.path.relpath(u)
    cases = [
        ((), "REFUSED MISSING_FIELD: no --carrier <path> given"),
        (("--carrier", f"={u}"), 'REFUSED KEY_GRAMMAR: source member "" is not a safe canonical relative member'),
        (("--carrier", u, "--carrier", rel), "REFUSED DUPLICATE_KEY: carrier paths and reviewed members must be unique"),
        (("--carrier", f"a/x={u}", "--carrier", f"a/x={t}"),
         "REFUSED DUPLICATE_KEY: carrier paths and reviewed members must be unique"),
        (("--carrier", "nope/x.safetensors"),
         'REFUSED IO_FAILED: resolve carrier "nope/x.safetensors": No such file or directory (os error 2)'),
        (("--carrier", u, "--out", pair["dir"] / "no" / "such" / "plan.json"),
         f"REFUSED IO_FAILED: write source plan {pair['dir'] / 'no' / 'such' / 'plan.json'}: "
         "No such file or directory (os error 2)"),
    ]
    for flags, line in cases:
        assert err_line(run("ingest", "source-plan", *flags)) == line, flags
    # Two carriers without member names at different paths are accepted.
    assert json.loads(ok("ingest", "source-plan", "--carrier", u, "--carrier", t).stdout)["profile"] == "as-is/1"
    # A carrier reached through a link whose target's name holds "=" is recorded by that name with
    # no member, and the plan still derives to itself.
    target = pair["dir"] / "unet=1.safetensors"
    os.rename(u, target)
    os.symlink(target, u)
    plan_path = pair["dir"] / "eq-plan.json"
    ok("ingest", "source-plan", "--carrier", u, "--out", plan_path)
    assert json.loads(plan_path.read_text())["carriers"] == [{"path": os.path.realpath(target)}]
    assert ok("ingest", "plan", "--source-plan", plan_path).stdout.startswith("converter    identity/1 (identity)\n")


@pytest.mark.parametrize("name", ["\u00e9", os.fsdecode(b"\xff")])
@pytest.mark.parametrize("flag", ["--carrier", "--registry"])
def test_source_plan_refuses_a_path_its_reader_would_refuse(pair, flag, name):
    # A plan records paths as text, and `ingest plan --source-plan` reads
    # printable ASCII only: such a plan is never written.
    (pair["dir"] / "car").mkdir()
    path = pair["dir"] / "car" / f"{name}.safetensors"
    if flag == "--carrier":
        shutil.copy(pair["unet"], path)
        given = ("--carrier", path)
    else:
        assert bank(pair, str(pair["dir"] / "registry.json")).returncode == 0
        os.rename(pair["dir"] / "registry.json", path)
        given = ("--carrier", pair["unet"], "--registry", path)
    out = pair["dir"] / "plan.json"
    r = run("ingest", "source-plan", *given, "--out", out)
    shown = os.fsencode(os.path.realpath(path)).decode("utf-8", "replace")
    what = "carrier" if flag == "--carrier" else "source registry"
    assert err_line(r) == (f"REFUSED NON_ASCII_FIELD: {what} {shown}: "
                           "a source plan records paths in printable ASCII only")
    assert r.stdout == "" and not out.exists()


def test_bank_refusals_leave_the_registry_as_it_was(pair):
    registry = pair["dir"] / "registry.json"
    assert bank(pair, str(registry)).returncode == 0
    before = registry.read_bytes()
    broken = pair["dir"] / "broken.safetensors"
    broken.write_bytes(b"\xff" * 16)
    profile = ("--source-profile", "test.pair/1", "--order", pair["order"])
    cases = [
        (("safetensors.single_file", "diffusers.identity/1"),
         'REFUSED DIALECT_MISMATCH: converter diffusers.identity/1 serves "safetensors.diffusers", '
         'not "safetensors.single_file"'),
        (("--order", pair["order"]), "REFUSED MISSING_FIELD: --target/--order on ingest bank require --source-profile"),
        (("--member", "unet=a/b"), "REFUSED MISSING_FIELD: --target/--order on ingest bank require --source-profile"),
        ((*profile, "--target", "unet"), 'REFUSED MISSING_FIELD: --target wants component=encoding, got "unet"'),
        ((*profile, "--target", "unet=plain/1"),
         'REFUSED MISSING_FIELD: source profile component "text_encoder" needs exactly one --target component=encoding'),
        ((*profile, "--target", "unet=plain/1", "--target", "text_encoder=plain/1", "--member", "unet=a",
          "--member", "unet=b"), 'REFUSED DUPLICATE_KEY: source profile component "unet" has more than one --member'),
        ((*profile, "--target", "unet=plain/1", "--target", "text_encoder=plain/1", "--target", "vae=plain/1"),
         "REFUSED MISSING_FIELD: source profile order, targets, and banked components must name the same exact set"),
        (("--source", f"zz={broken}"), None),
    ]
    for extra, line in cases:
        words = list(extra[:2]) if not extra[0].startswith("--") else ["safetensors.diffusers", "diffusers.identity/1"]
        flags = list(extra[2:]) if not extra[0].startswith("--") else list(extra)
        r = run("ingest", "bank", *words, "--source", f"unet={pair['unet']}",
                "--source", f"text_encoder={pair['text']}", "--registry", registry, *flags)
        got = err_line(r)
        if line is not None:
            assert got == line, (extra, got)
        else:
            # A later carrier refused: the earlier ones were banked and said so, nothing written.
            assert r.stdout.startswith("banked text_encoder  "), r.stdout
        assert registry.read_bytes() == before, extra
    order_vae = write_json(pair["dir"] / "vae_order.json", [["vae", "w"]])
    r = bank(pair, str(registry), "--source-profile", "p/1", "--order", order_vae, "--target", "vae=plain/1")
    assert err_line(r) == 'REFUSED CONSTRUCTION_ORDER_REQUIRED: order names unbanked component "vae"'
    r = run("ingest", "bank", "safetensors.diffusers", "diffusers.identity/1", "--source", f"unet={pair['unet']}")
    assert err_line(r) == ("REFUSED MISSING_FIELD: ingest bank requires an explicit --registry output; "
                           "the product registry is compiled into qor")
    assert registry.read_bytes() == before
    assert [p for p in os.listdir(pair["dir"]) if ".tmp-" in p] == []


def test_bank_keeps_a_registry_it_cannot_read():
    """As another user the registry file cannot be read: the run refuses and the file, which that
    user could replace through the open directory, keeps every entry."""
    work = tempfile.mkdtemp(prefix="mv-bank-")
    try:
        os.chmod(work, 0o777)
        p = {"unet": carrier(os.path.join(work, "unet.safetensors"), UNET),
             "text": carrier(os.path.join(work, "te.safetensors"), TEXT)}
        registry = os.path.join(work, "registry.json")
        assert bank(p, registry).returncode == 0
        os.chmod(registry, 0o600)
        before = open(registry, "rb").read()
        r = subprocess.run(["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", QOR,
                            "ingest", "bank", "safetensors.diffusers", "diffusers.identity/1",
                            "--source", f"unet={p['unet']}", "--registry", registry],
                           capture_output=True, text=True)
        assert err_line(r) == f"REFUSED IO_FAILED: read {registry}: Permission denied (os error 13)"
        assert open(registry, "rb").read() == before
        assert sorted(os.listdir(work)) == ["registry.json", "te.safetensors", "unet.safetensors"]
    finally:
        shutil.rmtree(work)


def test_inspect(pair, tmp_path):
    marker = lambda fmt, fp: json.dumps({"format": fmt, "full_precision_matrix_mult": fp}).encode()
    tensors = {"a.weight": ("U8", [4]), "a.weight_scale": ("F32", [1]), "a.input_scale": ("F32", [1]),
               "a.comfy_quant": ("U8", [len(marker("float8_e4m3fn", True))]),
               "b.weight": ("U8", [4]), "b.weight_scale": ("F32", [1]),
               "b.comfy_quant": ("U8", [len(marker("float8_e4m3fn", True))]),
               "c.weight": ("U8", [4]), "c.weight_scale": ("F32", [1]),
               "c.comfy_quant": ("U8", [len(marker("float8_e4m3fn", True))])}
    q = carrier(tmp_path / "q.safetensors", tensors,
                payloads={k: marker("float8_e4m3fn", True) for k in ("a.comfy_quant", "b.comfy_quant", "c.comfy_quant")})
    registry = str(tmp_path / "registry.json")
    banked = bank(pair, registry)
    unet_keyset = banked.stdout.splitlines()[1].split("  ")[1]
    r = ok("ingest", "inspect", "--source", f"unet={q}", "--source", f"text_encoder={pair['text']}",
           "--source", f"vae={pair['unet']}", "--registry", registry, "--markers")
    out = r.stdout.splitlines()
    n = len(marker("float8_e4m3fn", True))
    assert out[0] == f"text_encoder  {pair['text']}"
    assert out.index("  markers      none") < out.index(f"unet  {q}")
    assert "  verdict      AUTHORIZED text_encoder via safetensors.diffusers -> diffusers.identity/1" in out
    assert f"  markers      3 .comfy_quant payloads decoded, {3 * n} tensor B read" in out
    assert (f"    {2:>6}" '     format float8_e4m3fn \u00b7 full_precision_matrix_mult true \u00b7 roles [".weight_scale"]'
            in out)
    assert (f"    {1:>6}" '     format float8_e4m3fn \u00b7 full_precision_matrix_mult true \u00b7 roles '
            '[".weight_scale", ".input_scale"]' in out)
    assert ("    cross-check  2 of 3 agree with the carrier's own roles (1 diverge) \u2014 the border selects on "
            "the ROLES either way") in out
    assert "  verdict      UNREGISTERED \u2014 refuses (a filename never authorizes)" in out
    assert ("  verdict      AMBIGUOUS \u2014 this key set is reviewed, but not as \"vae\"; banked as "
            f'["{unet_keyset[:19]} as unet via safetensors.diffusers"] \u2014 refuses') in out
    assert out[-1].startswith(f"read ") and f" tensor bytes, peak RSS " in out[-1] and f"{3 * n} marker" in out[-1]
    assert "  stamp        format = \"pt\"" in out

    # A marker payload is capped before it is read: 4096 B is read, 4097 B is refused.
    for size, refused in ((4096, False), (4097, True)):
        payload = json.dumps({"format": "x"}).encode().ljust(size, b"\0")
        big = carrier(tmp_path / f"m{size}.safetensors", {"w.weight": ("U8", [2]), "w.comfy_quant": ("U8", [size])},
                      payloads={"w.comfy_quant": payload})
        r = run("ingest", "inspect", "--source", f"unet={big}", "--markers", "--registry", "/nonexistent/registry")
        lines = r.stderr.splitlines()
        assert lines[0].startswith("REFUSED IO_FAILED: resolve source registry /nonexistent/registry")
        if refused:
            assert lines[1:] == [f"REFUSED SIZE_CAP: w.comfy_quant: marker payload declares 4097 B, over the 4096 B "
                                 "text cap \u2014 refused before it is read, not after"]
            assert r.returncode == 1 and not r.stdout.splitlines()[-1].startswith("read ")
        else:
            assert r.returncode == 0 and "  verdict      (no registry loaded)" in r.stdout
            assert "4096 marker tensor bytes" in r.stdout.splitlines()[-1]

    # A header-only evidence file has no data region; without --markers nothing is read.
    head = tmp_path / "head.json"
    head.write_text(json.dumps({"x.weight": {"dtype": "F16", "shape": [2], "data_offsets": [0, 4]}}))
    r = ok("ingest", "inspect", "--source", f"unet={head}", "--markers")
    assert "  markers      (a header-only evidence file has no data region to read)" in r.stdout
    r = ok("ingest", "inspect", "--source", f"unet={q}")
    assert "markers" not in r.stdout and ", zero tensor bytes, " in r.stdout


def test_source_members(pair):
    registry = str(pair["dir"] / "registry.json")
    assert bank_profile(pair, registry).returncode == 0
    cases = [
        ((), 'REFUSED MISSING_FIELD: no source profile requested'),
        (("test.pair/1", "test.pair/1"), "REFUSED DUPLICATE_KEY: source profiles must be unique"),
        (("no.such/1",), 'REFUSED UNREGISTERED_FINGERPRINT: reviewed source profile "no.such/1" is absent'),
    ]
    for names, line in cases:
        assert err_line(run("ingest", "source-members", *names, "--registry", registry)) == line, names
