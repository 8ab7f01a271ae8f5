"""The document functions and the Closure class: ids, header and manifest
unpacking, canonical re-emission, rendering, corpus kinds."""
import hashlib
import inspect
import textwrap

import pytest

import morvelin._quill as q
import vask
from conftest import run_python

NOT_BYTES = [bytearray(b"x"), memoryview(b"x"), "x", [1], None, 3]


class Bytes(bytes):
    pass


def keys(d):
    return list(d)


# -- object_id -------------------------------------------------------------


def test_object_id_is_the_sha256_of_exactly_the_bytes():
    assert q.object_id(b"") == "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    data = bytes(range(256)) * 41
    assert q.object_id(data) == "sha256:" + hashlib.sha256(data).hexdigest()
    assert q.object_id(data=Bytes(b"abc")) == "sha256:" + hashlib.sha256(b"abc").hexdigest()
    assert type(q.object_id(b"")) is str


@pytest.mark.parametrize("fn", [q.object_id, q.parse_manifest, lambda d: q.parse_header(d)])
@pytest.mark.parametrize("value", NOT_BYTES)
def test_document_arguments_are_exactly_bytes(fn, value):
    with pytest.raises(TypeError, match="argument 'data': expected bytes"):
        fn(value)


# -- parse_header ----------------------------------------------------------

F32_ID = vask.spec_id(vask.F32)
F32_DEFINITION = {
    "logical_dtypes": ["f32"],
    "roles": {"data": {"carrier": {"t": "same_as_logical"}, "shape": {"t": "same"}}},
}


def test_parse_header_unpacks_every_part_of_the_header():
    h = q.parse_header(vask.SMALL)
    assert h == {
        "format": "vasktensors/1",
        "configs": {"config.json": vask.SMALL_CONFIG},
        "assets": {
            "tokenizer/vocab.json": {
                "logical_sha256": hashlib.sha256(b"vocab").hexdigest(),
                "logical_length": 7,
                "media_type": "application/json",
                "segments": [vask.ref_dict("v0", 3), vask.ref_dict("v1", 4)],
            }
        },
        "encodings": [{"id": F32_ID, "definition": F32_DEFINITION}],
        "components": {
            "unet": {
                "big/b": {
                    "logical": {"logical_dtype": "f32", "shape": [65]},
                    "encoding": F32_ID,
                    "parts": {"data": {"dtype": "f32", "shape": [65],
                                       "segments": [vask.ref_dict("b0", 200), vask.ref_dict("b1", 60)]}},
                },
                "w": {
                    "logical": {"logical_dtype": "f32", "shape": [2, 2]},
                    "encoding": F32_ID,
                    "parts": {"data": {"dtype": "f32", "shape": [2, 2], "inline": vask.SIXTEEN}},
                },
            }
        },
    }


def test_parse_header_key_order_and_value_types():
    h = q.parse_header(vask.SMALL)
    assert keys(h) == ["format", "configs", "assets", "encodings", "components"]
    assert type(h["configs"]["config.json"]) is bytes
    asset = h["assets"]["tokenizer/vocab.json"]
    assert keys(asset) == ["logical_sha256", "logical_length", "media_type", "segments"]
    assert keys(asset["segments"][0]) == ["sha256", "length"]
    assert keys(h["encodings"][0]) == ["id", "definition"]
    big, w = h["components"]["unet"]["big/b"], h["components"]["unet"]["w"]
    assert keys(w) == ["logical", "encoding", "parts"]
    assert keys(w["logical"]) == ["logical_dtype", "shape"]
    # Exactly one body key: "inline" for inline bytes, "segments" otherwise.
    assert keys(w["parts"]["data"]) == ["dtype", "shape", "inline"]
    assert type(w["parts"]["data"]["inline"]) is bytes
    assert keys(big["parts"]["data"]) == ["dtype", "shape", "segments"]
    assert all(type(n) is int for n in big["logical"]["shape"] + [asset["logical_length"]])


def test_parse_header_keeps_header_order_of_components_tensors_and_roles():
    h = q.parse_header(vask.MIXED)
    assert keys(h["components"]) == ["text", "unet"]
    assert keys(h["components"]["unet"]) == ["q", "w"]
    assert keys(h["components"]["unet"]["q"]["parts"]) == ["data", "scale"]
    ids = [e["id"] for e in h["encodings"]]
    assert ids == sorted([F32_ID, vask.spec_id(vask.U8_SCALED)])
    scaled = h["encodings"][ids.index(vask.spec_id(vask.U8_SCALED))]["definition"]
    assert keys(scaled) == ["logical_dtypes", "roles"] and keys(scaled["roles"]) == ["data", "scale"]
    assert scaled["roles"]["scale"]["carrier"] == {"dtypes": ["f32"], "t": "set"}


def test_a_closure_turns_on_validation_against_the_specifications():
    # Without a closure the structure alone is checked.
    assert q.parse_header(vask.OFF_SPEC)["components"]["unet"]["w"]["logical"]["logical_dtype"] == "u8"
    assert q.parse_header(vask.OFF_SPEC, None) == q.parse_header(vask.OFF_SPEC)
    for closure in (q.Closure(), _closure(vask.F32)):
        with pytest.raises(q.DtypeMismatch) as info:
            q.parse_header(vask.OFF_SPEC, closure)
        assert info.value.detail == "unet/w: logical dtype u8 is outside the spec's logical_dtypes"
    assert q.parse_header(vask.SMALL, closure=q.Closure()) == q.parse_header(vask.SMALL)


@pytest.mark.parametrize("closure", [{}, [], "closure", object(), q.Closure])
def test_closure_argument_is_none_or_a_closure(closure):
    with pytest.raises(TypeError, match="argument 'closure'"):
        q.parse_header(vask.SMALL, closure)


@pytest.mark.parametrize(
    "data, cls, detail",
    [
        (b"", q.MalformedCbor, "header: end of input at byte 0"),
        (vask.SMALL + b"\x00", q.TrailingBytes, "header: trailing bytes at offset 359"),
        (vask.MANIFEST, q.MalformedCbor, "header: expected array, found string at byte 0"),
        # The format text's length written in two bytes where one would do.
        (b"\x85\x78\x0dvasktensors/1" + vask.SMALL[15:], q.NoncanonicalEncoding,
         "stored header bytes are not the restricted deterministic CBOR encoding of their content"),
    ],
)
def test_parse_header_refusals(data, cls, detail):
    with pytest.raises(cls) as info:
        q.parse_header(data)
    assert info.value.detail == detail


# -- parse_manifest --------------------------------------------------------


def test_parse_manifest_gives_the_canonical_value():
    m = q.parse_manifest(vask.MANIFEST)
    assert m == {"entries": [
        {"blob": vask.ref_dict("readme", 12), "kind": "file", "path": "README.md"},
        {"blob": vask.ref_dict("header", 400), "kind": "vasktensors", "path": "model.vask"},
    ]}
    # Keys bytewise at every level.
    assert keys(m["entries"][0]) == ["blob", "kind", "path"]
    assert keys(m["entries"][0]["blob"]) == ["length", "sha256"]


def test_parse_manifest_keeps_what_a_newer_writer_added():
    newer = vask.manifest([("a", "file", vask.ref_dict("a", 1)), ("b", "shard/2", vask.ref_dict("b", 2))],
                          zeta={"flag": True, "n": -3})
    m = q.parse_manifest(newer)
    assert keys(m) == ["entries", "zeta"]
    assert m["zeta"] == {"flag": True, "n": -3} and m["zeta"]["flag"] is True
    assert m["entries"][1]["kind"] == "shard/2"


@pytest.mark.parametrize(
    "data, cls",
    [
        (vask.MANIFEST + b" ", q.NoncanonicalEncoding),
        (b'{"entries":[]}', q.MissingField),
        (b'{"entries": []}', q.NoncanonicalEncoding),
        (vask.manifest([("b", "file", vask.ref_dict("b", 1)), ("a", "file", vask.ref_dict("a", 1))]),
         q.PathOrder),
        (b"[1", q.MalformedJson),
        (b" " * (67108864 + 1), q.SizeCap),
    ],
)
def test_parse_manifest_refusals(data, cls):
    with pytest.raises(cls):
        q.parse_manifest(data)


# -- recanonicalize --------------------------------------------------------


@pytest.mark.parametrize("doc, data", [("manifest", vask.MANIFEST), ("header", vask.SMALL), ("header", vask.MIXED)])
def test_recanonicalize_gives_back_the_same_bytes(doc, data):
    out = q.recanonicalize(doc, data)
    assert out == data and type(out) is bytes
    assert q.recanonicalize(doc=doc, data=Bytes(data)) == data


@pytest.mark.parametrize("doc, quoted", [("stamp", '"stamp"'), ("", '""'), ("Header", '"Header"'),
                                          ('a"b\n', '"a\\"b\\n"')])
def test_recanonicalize_refuses_other_kinds(doc, quoted):
    with pytest.raises(ValueError) as info:
        q.recanonicalize(doc, vask.MANIFEST)
    assert str(info.value) == "recanonicalize does not carry " + quoted
    assert not isinstance(info.value, q.Refusal)


def test_recanonicalize_refusals_of_the_parsers():
    with pytest.raises(q.MalformedCbor):
        q.recanonicalize("header", vask.MANIFEST)
    with pytest.raises(q.MalformedJson):
        q.recanonicalize("manifest", vask.SMALL)
    with pytest.raises(q.NoncanonicalEncoding):
        q.recanonicalize("manifest", vask.MANIFEST + b"\n")
    with pytest.raises(TypeError, match="argument 'doc'"):
        q.recanonicalize(b"manifest", vask.MANIFEST)
    with pytest.raises(TypeError, match="argument 'data'"):
        q.recanonicalize("manifest", bytearray(vask.MANIFEST))


# -- render ----------------------------------------------------------------


def test_render_prints_json_documents_indented():
    assert q.render(b'{"a":[1,{"b":true}],"c":[],"d":{},"e":"x\\"y"}', 100) == textwrap.dedent("""\
        {
          "a": [
            1,
            {
              "b": true
            }
          ],
          "c": [],
          "d": {},
          "e": "x\\"y"
        }""")
    assert q.render(b"7", 1) == "7"
    assert q.render(b"[]", 2**64 - 1) == "[]"


def test_render_bound_applies_to_json_only():
    text = q.render(vask.SMALL, 0)
    assert text.startswith('{\n  "assets": [\n    [\n      "tokenizer/vocab.json",\n')
    assert '"inline_hex": "000102030405060708090a0b0c0d0e0f"' in text
    assert text.endswith('\n  "format": "vasktensors/1"\n}')
    with pytest.raises(q.SizeCap) as info:
        q.render(b'{"a":1}', 1)
    assert info.value.detail == "7 bytes exceeds cap 1"
    # Not a header (a trailing byte): read as JSON under the bound.
    with pytest.raises(q.SizeCap):
        q.render(vask.SMALL + b"x", 100)


@pytest.mark.parametrize("data, cls", [(b'{ "a":1}', q.NoncanonicalEncoding), (b"{", q.MalformedJson),
                                       (b"1.5", q.NonIntegerNumber), (b"", q.MalformedJson)])
def test_render_refuses_what_is_no_document(data, cls):
    with pytest.raises(cls):
        q.render(data, 100)


@pytest.mark.parametrize("bound", [-1, 2**64])
def test_render_bound_out_of_range_overflows(bound):
    with pytest.raises(OverflowError, match=f"^argument 'max_bytes': {bound} is "):
        q.render(b"1", bound)


@pytest.mark.parametrize("bound", [1.0, "1", None])
def test_render_bound_is_an_int(bound):
    with pytest.raises(TypeError, match="argument 'max_bytes'"):
        q.render(b"1", bound)


# -- doc_kinds, manifest_max_bytes -----------------------------------------

KINDS = ["header", "header-serving", "encoding", "vectors", "manifest", "profile", "subject", "session",
         "receipt", "stamp", "machine_capability"]


def test_doc_kinds_is_a_fresh_list_each_time():
    kinds = q.doc_kinds()
    assert kinds == KINDS and type(kinds) is list
    kinds.append("x")
    assert q.doc_kinds() == KINDS
    with pytest.raises(TypeError):
        q.doc_kinds(1)


def test_manifest_max_bytes():
    assert q.manifest_max_bytes() == 67108864 and type(q.manifest_max_bytes()) is int


# -- Closure ---------------------------------------------------------------


def _closure(*specs):
    c = q.Closure()
    for s in specs:
        c.insert(s)
    return c


def test_closure_starts_empty_and_keeps_first_insertion_order():
    c = q.Closure()
    assert len(c) == 0 and c.digests() == []
    assert c.insert(vask.U8_SCALED) == vask.spec_id(vask.U8_SCALED)
    assert c.insert(data=vask.F32) == F32_ID
    assert c.insert(Bytes(vask.U8_SCALED)) == vask.spec_id(vask.U8_SCALED)
    assert len(c) == 2
    assert c.digests() == [vask.spec_id(vask.U8_SCALED), F32_ID]
    got = c.digests()
    got.clear()
    assert len(c.digests()) == 2


def test_closure_insert_refusal_leaves_it_unchanged():
    c = _closure(vask.F32)
    with pytest.raises(q.MalformedCbor):
        c.insert(b"\x01")
    with pytest.raises(q.NoncanonicalEncoding):
        c.insert(vask.F32 + b"\x00")
    # An unsorted dtype list is no encoding.
    with pytest.raises(q.SortOrder):
        c.insert(vask.cbor([[0, 1], [], [["data", [0], [0]]], []]))
    with pytest.raises(TypeError, match="argument 'data': expected bytes"):
        c.insert(bytearray(vask.F32))
    assert c.digests() == [F32_ID]


def test_closure_class_surface():
    assert q.Closure.__doc__ == "The encoding closure a header validates against: spec objects by digest."
    assert q.Closure.__module__ == "morvelin._quill" and q.Closure.__qualname__ == "Closure"
    assert q.Closure.insert.__text_signature__ == "($self, data)"
    assert q.Closure.insert.__doc__ == "Add one exact nested encoding value from a qualification fixture."
    assert q.Closure.digests.__text_signature__ == "($self)" and q.Closure.digests.__doc__ is None
    c = q.Closure()
    assert str(inspect.signature(q.Closure)) == "()"
    assert str(inspect.signature(c.insert)) == "(data)"
    assert str(inspect.signature(c.digests)) == "()"
    assert not hasattr(c, "__enter__")
    with pytest.raises(TypeError):
        q.Closure(1)
    with pytest.raises(TypeError):
        c.digests(1)
    with pytest.raises(TypeError):
        q.Closure.insert(object(), vask.F32)
    assert q.__all__.index("Closure") == q.__all__.index("recanonicalize") + 1


def test_a_fresh_import_reuses_the_one_closure_class():
    r = run_python("""
        import sys
        import morvelin._quill as first
        del sys.modules["morvelin._quill"], sys.modules["morvelin._quill.plane"]
        import morvelin._quill as second
        print(first is not second, first.Closure is second.Closure, second.__all__.count("Closure"))
    """)
    assert (r.returncode, r.stdout, r.stderr) == (0, "True True 1\n", "")


# -- docstrings ------------------------------------------------------------


def test_document_docstrings():
    assert q.object_id.__doc__ == "`sha256:<hex>` of exactly these bytes — the universal object identity."
    assert q.parse_header.__doc__ == "Validate canonical VaskTensorsHeader bytes; return them as plain Python data."
    assert q.parse_manifest.__doc__ == "Validate canonical Manifest bytes."
    assert q.recanonicalize.__doc__ == (
        "Canonical re-emission: parse and write back. `sha256(stored) == object_id` universally,\n"
        "so a document that does not survive this was never canonical.")
    assert q.render.__doc__ == (
        "Bytes -> the pretty PROJECTION of a canonical document. Projection-only by construction:\n"
        "what comes back is a string, and no reader in this system accepts it.")
    assert q.doc_kinds.__doc__ is None and q.manifest_max_bytes.__doc__ is None
