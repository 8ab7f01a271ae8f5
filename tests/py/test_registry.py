"""The registry, capability and fit functions."""
import hashlib
import re

import pytest

import morvelin._quill as q
import vask

SPEC_ID = re.compile(r"sha256:[0-9a-f]{64}")
F32_ID = vask.spec_id(vask.F32)
SCALED_ID = vask.spec_id(vask.U8_SCALED)


def seed_id(alias):
    return next(i for a, i in q.seed_digests() if a == alias)


# -- dtypes, seed_digests, platform_digests --------------------------------


def test_dtypes_sizes_are_the_widths_their_names_say():
    d = q.dtypes()
    assert all(type(v) is int for v in d.values())
    # The number in a dtype's name is its width in bits; a bool is one byte.
    assert d == {n: 1 if n == "bool" else int(re.search(r"\d+", n).group()) // 8 for n in d}
    d["f32"] = 99
    assert q.dtypes()["f32"] == 4


def test_dtypes_come_in_the_order_of_the_codes_headers_carry():
    d = q.dtypes()
    # The hand-made header writer's codes, in the order the module lists names.
    assert [vask.DTYPE_CODES[n] for n in d] == list(range(len(d)))
    # And the module reads each code as that name: a header tensor written with
    # the code fits a census of the name and of no other.
    every = vask.spec(list(d), [("data", None)])
    for name, size in d.items():
        h = vask.header([("c", [("t", name, [1], every, [("data", name, [1], bytes(size))])])], encodings=(every,))
        other = "u8" if name != "u8" else "i8"
        assert fit([("c", "t", [1], name)], header=h)["code"] != "dtype_mismatch", name
        assert fit([("c", "t", [1], other)], header=h)["code"] == "dtype_mismatch", name


def test_seed_digests_pair_aliases_with_spec_ids():
    seeds = q.seed_digests()
    assert type(seeds) is list and len(seeds) == 11
    assert all(type(s) is tuple and len(s) == 2 for s in seeds)
    assert [a for a, _ in seeds] == ["plain/1", "fp8-rowwise/1", "fp8-rowwise/1", "fp8-scaled-scalar/1",
                                     "fp8-scaled-scalar/1", "mxfp8/1", "svdq-microscale/1", "nvfp4-w4a4/1",
                                     "nvfp4-w4a4/1", "nvfp4-w4a4/1", "nvfp4-w4a4/1"]
    ids = [i for _, i in seeds]
    assert all(SPEC_ID.fullmatch(i) for i in ids)
    # An alias is display: variants under one alias are distinct encodings.
    assert len(set(ids)) == 11


def test_platform_digests_are_the_seed_ids_in_order():
    digests = q.platform_digests()
    assert digests == [i for _, i in q.seed_digests()]
    digests.pop()
    assert len(q.platform_digests()) == 11


def test_registry_docstrings():
    assert q.dtypes.__doc__ == (
        "The closed dtype enum and its element sizes, exported EXACTLY ONCE. A consumer that\n"
        "needs `torch.frombuffer` gets its item size from here, never from a table of its own.")
    assert q.seed_digests.__doc__ == (
        "(alias, spec digest) for every seeded encoding. Aliases are display; digests are identity.")
    assert q.platform_digests.__doc__ == "The platform-aliased encoding digests this build admits at the border."
    assert q.capability.__doc__ == (
        "`morvelin.capability(encoding, device, observations=None)`: is this (encoding, device)\n"
        "pair qualified — the compiled-in reference records widened by what a card observed.")
    assert q._fit.__doc__ == (
        "Compare a request-time meta-device census with a VaskTensors header. Requirements never\n"
        "become bytes or a digest; the result is the only value crossing this boundary.")
    assert q.run_doc.__doc__ is None


# -- run_doc ---------------------------------------------------------------


def test_run_doc_header_kinds_give_the_tensor_schema():
    r = q.run_doc("header", vask.SMALL)
    assert list(r) == ["id", "tensor_schema", "manifest"]
    assert r["id"] == q.object_id(vask.SMALL) and r["manifest"] is None
    assert SPEC_ID.fullmatch(r["tensor_schema"])
    # The schema covers tensors only: a header differing in its tensors differs.
    assert q.run_doc("header", vask.MIXED)["tensor_schema"] != r["tensor_schema"]
    assert q.run_doc("header", vask.SMALL, q.Closure()) == r
    served = q.run_doc("header-serving", vask.SMALL, platform=[F32_ID])
    assert served == r


def test_run_doc_header_validates_and_serving_needs_the_pin():
    with pytest.raises(q.DtypeMismatch):
        q.run_doc("header", vask.OFF_SPEC)
    with pytest.raises(q.UnknownToLocalCapability) as info:
        q.run_doc("header-serving", vask.SMALL)
    assert F32_ID in info.value.detail
    with pytest.raises(q.UnknownToLocalCapability):
        q.run_doc("header-serving", vask.MIXED, platform=(F32_ID,))
    assert q.run_doc("header-serving", vask.MIXED, platform=[SCALED_ID, F32_ID])["id"] == q.object_id(vask.MIXED)
    with pytest.raises(q.UnknownToLocalCapability):
        q.run_doc("header-serving", vask.SMALL, platform=[])


def test_run_doc_other_kinds():
    m = q.run_doc("manifest", vask.MANIFEST)
    assert m == {"id": q.object_id(vask.MANIFEST), "tensor_schema": None, "manifest": q.object_id(vask.MANIFEST)}
    assert q.run_doc("encoding", vask.F32) == {"id": F32_ID, "tensor_schema": None, "manifest": None}
    result = vask.canonical(q.capability("plain/1", "cpu"))
    assert q.run_doc("machine_capability", result)["id"] == q.object_id(result)
    with pytest.raises(q.NoncanonicalEncoding):
        q.run_doc("manifest", vask.MANIFEST + b" ")
    with pytest.raises(q.UnknownField):
        q.run_doc("machine_capability", vask.canonical({"admitted": True}))
    with pytest.raises(q.MalformedCbor):
        q.run_doc("encoding", vask.MANIFEST)


def test_run_doc_unknown_kind_lists_the_kinds():
    with pytest.raises(q.UnknownFormat) as info:
        q.run_doc("Header", vask.SMALL)
    assert str(info.value) == (
        'UNKNOWN_FORMAT: "Header" is not one of the corpus\'s document kinds: '
        + "[" + ", ".join(f'"{k}"' for k in q.doc_kinds()) + "]")


# -- ingest documents and receipt_binds -------------------------------------
# Built here from plain values and hashlib, so the references are checked
# against an outside computation of the documents' identities.


def ref(data):
    return {"length": len(data), "sha256": hashlib.sha256(data).hexdigest()}


SOME = {"length": 9, "sha256": "1" * 64}
SOURCES = [{"generation": 0, "source_digest": "sha256:" + "2" * 64}]
SUBJECT = vask.canonical({"candidates": [], "profile": SOME, "proposed_header": SOME, "sources": SOURCES,
                          "tenant": "acme"})
STAMP = vask.canonical({"accounting": {}, "candidate_set": "sha256:" + "3" * 64, "converter_build": "sha256:" + "3" * 64,
                        "converter_recipe": SOME, "golden": "pass", "header": SOME, "isolation_tier": 0,
                        "manifest": SOME, "profile": SOME, "sources": SOURCES, "subject": SOME,
                        "tensor_schema_digest": "sha256:" + "3" * 64})


def receipt(subject=SUBJECT, stamp=STAMP):
    return vask.canonical({"evidence": [{"implementation": "sha256:" + "4" * 64, "recipe": SOME,
                                         "t": "approved_producer"}],
                           "header": ref(vask.SMALL), "manifest": ref(vask.MANIFEST), "observations": {"n": 1},
                           "signature": "", "signer": "", "stamp": ref(stamp), "subject": ref(subject)})


def test_run_doc_ingest_kinds():
    session = vask.canonical({"candidates": [], "session": "s", "tenant": "t"})
    for kind, data in [("subject", SUBJECT), ("stamp", STAMP), ("receipt", receipt()), ("session", session)]:
        assert q.run_doc(kind, data) == {"id": q.object_id(data), "tensor_schema": None, "manifest": None}
    with pytest.raises(q.MissingField, match="IngestSubject.sources is empty"):
        q.run_doc("subject", SUBJECT.replace(vask.canonical(SOURCES), b"[]"))


def test_receipt_binds_names_the_first_document_that_differs():
    assert q.receipt_binds(receipt(), SUBJECT, vask.MANIFEST, vask.SMALL, STAMP) is None
    other_subject = SUBJECT.replace(b'"acme"', b'"else"')
    other_stamp = STAMP.replace(b'"pass"', b'"fail"')
    with pytest.raises(q.CrossSubjectReplay) as info:
        q.receipt_binds(receipt(), other_subject, vask.MANIFEST, vask.SMALL, other_stamp)
    assert info.value.detail == (f"receipt subject {q.object_id(SUBJECT)} != presented {q.object_id(other_subject)}")
    with pytest.raises(q.CrossSubjectReplay, match="^CROSS_SUBJECT_REPLAY: receipt stamp "):
        q.receipt_binds(receipt(), SUBJECT, vask.MANIFEST, vask.SMALL, other_stamp)
    # Documents are parsed in order before anything is compared.
    with pytest.raises(q.MissingField):
        q.receipt_binds(receipt(), other_subject, vask.MANIFEST, vask.SMALL, b"{}")
    with pytest.raises(TypeError, match="argument 'header'"):
        q.receipt_binds(receipt(), SUBJECT, vask.MANIFEST, bytearray(vask.SMALL), STAMP)


@pytest.mark.parametrize(
    "args, kwargs, named",
    [
        ((b"header", vask.SMALL), {}, "doc"),
        (("header", bytearray(vask.SMALL)), {}, "data"),
        (("header", vask.SMALL), {"closure": {}}, "closure"),
        (("header", vask.SMALL), {"platform": F32_ID}, "platform"),
        (("header", vask.SMALL), {"platform": [F32_ID.encode()]}, "platform"),
        (("header", vask.SMALL), {"platform": 3}, "platform"),
    ],
)
def test_run_doc_argument_types(args, kwargs, named):
    with pytest.raises(TypeError, match=f"argument '{named}'"):
        q.run_doc(*args, **kwargs)


# -- capability ------------------------------------------------------------

CAPABILITY_KEYS = ["admitted", "code", "device", "encoding", "implementation", "note", "qualified_devices",
                   "reason", "vectors"]


def unqualified_reason(encoding, device, devices):
    listed = "[" + ", ".join(f'"{d}"' for d in devices) + "]"
    return (f"no qualified record for ({encoding}, {device}). Qualified devices for this encoding: {listed}. "
            "An unrecognised device is the ABSENCE of evidence, never permission -- remedy: qualify an "
            "implementation against this spec's vectors on this device.")


def test_capability_admits_a_compiled_in_pair():
    c = q.capability("plain/1", "cpu")
    assert list(c) == CAPABILITY_KEYS
    assert c["admitted"] is True and c["code"] == "" and c["reason"] == ""
    assert c["device"] == "cpu" and c["encoding"] == seed_id("plain/1")
    assert c["implementation"] == "qor-conform-reference" and c["note"]
    assert SPEC_ID.fullmatch(c["vectors"]) and c["qualified_devices"] == ["cpu"]


def test_alias_and_spec_id_give_the_same_decision():
    for alias in ("plain/1", "fp8-rowwise/1", "mxfp8/1"):
        assert q.capability(alias, "cpu") == q.capability(seed_id(alias), "cpu")
        assert q.capability(alias, "tpu") == q.capability(seed_id(alias), "tpu")


def test_capability_for_an_unqualified_pair_is_an_answer():
    c = q.capability("plain/1", "gpu")
    plain = seed_id("plain/1")
    assert c == {"admitted": False, "code": "CAPABILITY_UNQUALIFIED", "device": "gpu", "encoding": plain,
                 "implementation": "", "note": "", "qualified_devices": ["cpu"],
                 "reason": unqualified_reason(plain, "gpu", ["cpu"]), "vectors": ""}
    # Devices compare as exact bytes.
    assert q.capability("plain/1", "CPU")["admitted"] is False


@pytest.mark.parametrize("encoding", ["svdq-microscale/1", "Plain/1", "plain", "sha256:" + "0" * 64, ""])
def test_capability_for_an_encoding_without_records(encoding):
    c = q.capability(encoding, "cpu")
    resolved = seed_id(encoding) if encoding == "svdq-microscale/1" else encoding
    assert c["encoding"] == resolved and c["qualified_devices"] == []
    assert c["admitted"] is False and c["reason"] == unqualified_reason(resolved, "cpu", [])


def observed(*records):
    return vask.canonical({"records": [
        {"device": d, "encoding": e, "implementation": i, "note": n} for e, d, i, n in records]})


def test_observations_widen_the_records():
    fp8 = seed_id("fp8-rowwise/1")
    doc = observed((fp8, "h100", "kern/2", "bit exact"), (fp8, "cpu", "other", "ignored: cpu already holds"),
                   (fp8, "h100", "kern/3", "second of a pair"))
    c = q.capability("fp8-rowwise/1", "h100", doc)
    assert c["admitted"] is True and c["implementation"] == "kern/2" and c["note"] == "bit exact"
    # The fixture reference comes from the registry, never from the document.
    assert c["vectors"] == q.capability("fp8-rowwise/1", "cpu")["vectors"]
    assert c["qualified_devices"] == ["cpu", "h100"]
    assert q.capability("fp8-rowwise/1", "cpu", observations=doc)["implementation"] == "qor-conform-reference"
    assert q.capability("fp8-rowwise/1", "h100", observed())["admitted"] is False


@pytest.mark.parametrize(
    "doc, cls",
    [
        (b"{", q.MalformedJson),
        (b"{}", q.MissingField),
        (vask.canonical({"records": [], "x": 1}), q.UnknownField),
        (observed((F32_ID, "h100", "k", "")), q.VectorsRequired),
        (observed(("f32", "h100", "k", "")), q.MalformedDigest),
        (observed((F32_ID, "", "k", "")), q.MissingField),
    ],
)
def test_observations_that_do_not_parse_are_refused(doc, cls):
    with pytest.raises(cls):
        q.capability("plain/1", "cpu", doc)


def test_capability_argument_types():
    with pytest.raises(TypeError, match="argument 'observations'"):
        q.capability("plain/1", "cpu", bytearray(observed()))
    with pytest.raises(TypeError, match="argument 'encoding'"):
        q.capability(None, "cpu")
    with pytest.raises(TypeError, match="argument 'device'"):
        q.capability("plain/1", b"cpu")


def test_a_device_outside_printable_ascii_cannot_be_answered():
    # The decision is a canonical JSON document, which holds printable ASCII only.
    with pytest.raises(q.NonAsciiField):
        q.capability("plain/1", "gpu\u00e9")


# -- _fit ------------------------------------------------------------------

FIT_KEYS = ["code", "component", "custody", "detail", "device", "encoding", "ignored", "key", "routes", "ok"]
MIXED_CENSUS = [("text", "emb", [2], "f32"), ("unet", "q", [3], "u8"), ("unet", "w", (2, 2), None)]
NO_ROUTES = {"decoded_float": 0, "encoded_gemm": 0, "verbatim": 0}


def fit(census, header=vask.MIXED, custody="canonical", encoded_leaves=True, **kw):
    return q._fit(census, header, custody=custody, encoded_leaves=encoded_leaves, **kw)


def test_fit_ok():
    r = fit(MIXED_CENSUS)
    assert list(r) == FIT_KEYS
    assert r == {"code": "ok", "component": "", "custody": "canonical",
                 "detail": "fits (routes: verbatim x0, decoded_float x0, encoded_gemm x3)", "device": "",
                 "encoding": "", "ignored": [], "key": "", "routes": {"decoded_float": 0, "encoded_gemm": 3,
                                                                    "verbatim": 0}, "ok": True}
    assert list(r["routes"]) == ["decoded_float", "encoded_gemm", "verbatim"]
    assert r["ok"] is True


def test_fit_local_custody_ignores_stored_keys():
    r = fit([("unet", "w", [2, 2], "f32")], custody="local")
    assert r["code"] == "ok" and r["custody"] == "local" and r["ignored"] == ["unet/q"]
    assert r["detail"] == "fits (routes: verbatim x0, decoded_float x0, encoded_gemm x1; 1 stored key(s) ignored on local custody)"
    assert list(r)[-1] == "ok"


@pytest.mark.parametrize(
    "census, kw, expect",
    [
        ([("vae", "w", [1], None)], {},
         {"code": "component_missing", "component": "vae",
          "detail": "the package constructs vae; the checkpoint has text, unet"}),
        (MIXED_CENSUS + [("unet", "z", [1], None)], {},
         {"code": "tensor_missing", "component": "unet", "key": "z",
          "detail": "unet.z: required by code, absent from checkpoint"}),
        ([("text", "emb", [1, 2], None)], {},
         {"code": "shape_mismatch", "component": "text", "key": "emb",
          "detail": "text.emb: code [1,2], checkpoint [2]"}),
        ([("text", "emb", [2], "bf16")], {},
         {"code": "dtype_mismatch", "component": "text", "key": "emb",
          "detail": "text.emb: code requires logical dtype bf16, checkpoint stores f32"}),
        ([("unet", "w", [2, 2], None)], {},
         {"code": "extra_tensor", "component": "unet", "key": "q",
          "detail": "unet.q: stored but not constructed on a canonical checkpoint"}),
        ([("unet", "q", [3], None)], {"encoded_leaves": False},
         {"code": "encoding_unsupported", "component": "unet", "key": "q", "encoding": SCALED_ID,
          "detail": f"unet.q is stored {SCALED_ID}; this package refuses encoded leaves"}),
        (MIXED_CENSUS, {"device": "cpu"},
         {"code": "encoding_unqualified", "encoding": min(F32_ID, SCALED_ID), "device": "cpu",
          "detail": f"{min(F32_ID, SCALED_ID)} has no qualification observation on cpu (qualified on: nothing)"}),
    ],
)
def test_fit_disagreements_are_outcomes(census, kw, expect):
    r = fit(census, **kw)
    blank = {"component": "", "custody": "canonical", "device": "", "encoding": "", "ignored": [], "key": "",
             "routes": NO_ROUTES, "ok": False}
    assert r == {**blank, **expect}
    assert list(r) == FIT_KEYS


def test_fit_refusals():
    with pytest.raises(q.UnknownField) as info:
        fit(MIXED_CENSUS, custody="Local")
    assert info.value.detail == 'custody "Local" is outside {canonical, local}'
    with pytest.raises(q.DtypeUnknown) as info:
        fit([("unet", "w", [2, 2], "f32"), ("unet", "q", [3], "float32"), ("unet", "x", [1], "int8")])
    assert info.value.detail == '"float32" is outside the closed dtype enum'
    # Rows are converted in order: a bad dtype name stops the conversion
    # before a later row's wrong type is seen.
    with pytest.raises(q.DtypeUnknown):
        fit([("unet", "q", [3], "float32"), ("unet", "x", ["1"], None)])
    with pytest.raises(q.EmptyComponents):
        fit([])
    with pytest.raises(q.DuplicateKey) as info:
        fit([("unet", "w", [2, 2], None), ("unet", "w", [2, 2], "f32")])
    assert info.value.detail == "unet/w appears twice in tensor requirements"
    with pytest.raises(q.KeyGrammar):
        fit([("un et", "w", [2, 2], None)])
    with pytest.raises(q.RankCap):
        fit([("unet", "w", [1] * 33, None)])
    with pytest.raises(q.ZeroElement):
        fit([("unet", "w", [0], None)])
    with pytest.raises(q.DtypeMismatch):
        fit([("unet", "w", [4], None)], header=vask.OFF_SPEC)
    with pytest.raises(q.MalformedCbor):
        fit(MIXED_CENSUS, header=vask.MANIFEST)
    with pytest.raises(q.MalformedJson):
        fit(MIXED_CENSUS, observations=b"{")


def test_fit_with_observations_but_no_device_reads_them_anyway():
    # The document is parsed (its refusal raised) even when no device asks
    # for qualification; a valid one changes nothing without a device.
    assert fit(MIXED_CENSUS, observations=observed())["code"] == "ok"


@pytest.mark.parametrize(
    "census, error, named",
    [
        ("unet", TypeError, "tensors"),
        (b"unet", TypeError, "tensors"),
        ([["unet", "w", [2, 2], None]], TypeError, "tensors"),
        ([("unet", "w", [2, 2])], TypeError, "tensors"),
        ([("unet", "w", [2, 2], None, None)], TypeError, "tensors"),
        ([(b"unet", "w", [2, 2], None)], TypeError, "tensors"),
        ([("unet", 1, [2, 2], None)], TypeError, "tensors"),
        ([("unet", "w", "22", None)], TypeError, "tensors"),
        ([("unet", "w", [2.0, 2], None)], TypeError, "tensors"),
        ([("unet", "w", [2, 2], 4)], TypeError, "tensors"),
        ([("unet", "w", [-1], None)], OverflowError, None),
        ([("unet", "w", [2**64], None)], OverflowError, None),
    ],
)
def test_fit_census_rows_are_strict(census, error, named):
    with pytest.raises(error) as info:
        fit(census)
    if named:
        assert f"argument '{named}'" in str(info.value)


def test_fit_other_argument_types():
    with pytest.raises(TypeError, match="argument 'encoded_leaves'"):
        fit(MIXED_CENSUS, encoded_leaves=1)
    with pytest.raises(TypeError, match="argument 'header'"):
        fit(MIXED_CENSUS, header=bytearray(vask.MIXED))
    with pytest.raises(TypeError, match="argument 'custody'"):
        fit(MIXED_CENSUS, custody=None)
    with pytest.raises(TypeError, match="argument 'device'"):
        fit(MIXED_CENSUS, device=b"cpu")
    with pytest.raises(TypeError, match="argument 'observations'"):
        fit(MIXED_CENSUS, observations="{}")
    with pytest.raises(TypeError):
        q._fit(MIXED_CENSUS, vask.MIXED, encoded_leaves=True)
    with pytest.raises(TypeError):
        q._fit(MIXED_CENSUS, vask.MIXED, custody="canonical")
    with pytest.raises(TypeError):
        q._fit(MIXED_CENSUS, vask.MIXED, "canonical", True)
