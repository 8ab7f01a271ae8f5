"""Safetensors carriers of a small diffusers-style folder, written by the ingest words' tests, and
the banking and source-plan words those tests drive over them."""
import json
import struct

import pytest

from conftest import run

SIZES = {"F16": 2, "BF16": 2, "F32": 4, "U8": 1}
ORDER = [["text_encoder", "embed.weight"], ["text_encoder", "final.bias"],
         ["unet", "down.0.weight"], ["unet", "down.0.bias"], ["unet", "up.weight"]]
UNET = {"down.0.weight": ("F16", [4, 4]), "down.0.bias": ("F16", [4]), "up.weight": ("F32", [2, 2])}
TEXT = {"embed.weight": ("F16", [8, 4]), "final.bias": ("F16", [4])}
UNET_MEMBER = "unet/diffusion_pytorch_model.safetensors"
TEXT_MEMBER = "text_encoder/model.safetensors"


def carrier(path, tensors, metadata=None, payloads=None):
    """A safetensors file: its header, then a sparse data region, with `payloads` (key to bytes)
    written at their tensors' offsets."""
    header, at = {}, 0
    for key, (dtype, shape) in tensors.items():
        n = SIZES[dtype]
        for s in shape:
            n *= s
        header[key] = {"dtype": dtype, "shape": shape, "data_offsets": [at, at + n]}
        at += n
    if metadata:
        header["__metadata__"] = metadata
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text)
        f.truncate(8 + len(text) + at)
        for key, data in (payloads or {}).items():
            f.seek(8 + len(text) + header[key]["data_offsets"][0])
            f.write(data)
    return str(path)


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f)
    return str(path)


@pytest.fixture
def pair(tmp_path):
    """Two carriers of a diffusers-style folder, and the order file of their tensors."""
    return {"unet": carrier(tmp_path / "unet.safetensors", UNET, {"format": "pt"}),
            "text": carrier(tmp_path / "te.safetensors", TEXT),
            "order": write_json(tmp_path / "order.json", ORDER), "dir": tmp_path}


def bank(p, registry, *extra):
    return run("ingest", "bank", "safetensors.diffusers", "diffusers.identity/1",
               "--source", f"unet={p['unet']}", "--source", f"text_encoder={p['text']}",
               "--registry", registry, *extra)


def bank_profile(p, registry):
    return bank(p, registry, "--source-profile", "test.pair/1", "--order", p["order"],
                "--target", "unet=plain/1", "--target", "text_encoder=plain/1",
                "--member", f"unet={UNET_MEMBER}", "--member", f"text_encoder={TEXT_MEMBER}")


def source_plan(p, registry, *extra):
    return run("ingest", "source-plan", "--carrier", f"{UNET_MEMBER}={p['unet']}",
               "--carrier", f"{TEXT_MEMBER}={p['text']}", "--registry", registry, *extra)
