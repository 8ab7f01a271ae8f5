#!/usr/bin/env python3
"""Writes the compiled-in route tables from the architectures' naming rules.

A route table maps every key of a published single-file checkpoint to the
key the reference model's constructors give the same tensor, in the order
those constructors create them. The rows are never typed in by hand: they
follow from how each architecture names its modules in the two layouts, so
a reviewer checks the rules below, not thousands of rows.

A table ships (is written under route-tables/ and compiled in) only when it
meets every fact known of the published table; `--facts` prints each check,
`--check` exits 1 when the directory differs from what the rules give.

The output is canonical JSON (members in bytewise order, no whitespace) and
one newline, the form the program reads byte for byte.
"""

import hashlib
import json
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent

SDXL = "sdxl.single_file/1-diffusers0.40.0-transformers5.16.1"
SDXL_REFERENCE = "hf://stabilityai/stable-diffusion-xl-base-1.0@462165984030d82259a11f4367a4eed129e94a7b"


class Rows:
    """The rows of one component, in constructor order."""

    def __init__(self):
        self.rows = []

    def rename(self, target, source):
        self.rows.append([target, source])

    def pair(self, target, source, names=("weight", "bias")):
        for n in names:
            self.rename(f"{target}.{n}", f"{source}.{n}")


# --- the SDXL UNet: the original layout numbers its blocks as one flat list
# (input_blocks, middle_block, output_blocks), the diffusers layout names
# levels, resnets and attentions.

UNET_DOWN_ATTENTION = [0, 2, 10]  # transformer depth per level, 0 = none
UNET_UP_ATTENTION = [10, 2, 0]
UNET_DOWN_SHORTCUT = [False, True, True]  # the first resnet changes width
UNET_LAYERS_DOWN = 2
UNET_LAYERS_UP = 3


def unet_resnet(rows, target, source, shortcut, time=True):
    rows.pair(f"{target}.norm1", f"{source}.in_layers.0")
    rows.pair(f"{target}.conv1", f"{source}.in_layers.2")
    if time:
        rows.pair(f"{target}.time_emb_proj", f"{source}.emb_layers.1")
    rows.pair(f"{target}.norm2", f"{source}.out_layers.0")
    rows.pair(f"{target}.conv2", f"{source}.out_layers.3")
    if shortcut:
        rows.pair(f"{target}.conv_shortcut", f"{source}.skip_connection")


def unet_attention(rows, target, source, depth):
    # The spatial transformer keeps its inner names in both layouts.
    rows.pair(f"{target}.norm", f"{source}.norm")
    rows.pair(f"{target}.proj_in", f"{source}.proj_in")
    for i in range(depth):
        t = f"{target}.transformer_blocks.{i}"
        s = f"{source}.transformer_blocks.{i}"
        for norm, attn in (("norm1", "attn1"), ("norm2", "attn2")):
            rows.pair(f"{t}.{norm}", f"{s}.{norm}")
            for w in ("to_q", "to_k", "to_v"):
                rows.rename(f"{t}.{attn}.{w}.weight", f"{s}.{attn}.{w}.weight")
            rows.pair(f"{t}.{attn}.to_out.0", f"{s}.{attn}.to_out.0")
        rows.pair(f"{t}.norm3", f"{s}.norm3")
        rows.pair(f"{t}.ff.net.0.proj", f"{s}.ff.net.0.proj")
        rows.pair(f"{t}.ff.net.2", f"{s}.ff.net.2")
    rows.pair(f"{target}.proj_out", f"{source}.proj_out")


def sdxl_unet():
    rows = Rows()
    rows.pair("conv_in", "input_blocks.0.0")
    rows.pair("time_embedding.linear_1", "time_embed.0")
    rows.pair("time_embedding.linear_2", "time_embed.2")
    rows.pair("add_embedding.linear_1", "label_emb.0.0")
    rows.pair("add_embedding.linear_2", "label_emb.0.2")
    # Down levels: flat input block 1 + 3 * level + layer; a level's
    # downsampler is the next flat block. A cross-attention block registers
    # its attentions before its resnets.
    for level, depth in enumerate(UNET_DOWN_ATTENTION):
        target = f"down_blocks.{level}"
        flat = [1 + 3 * level + layer for layer in range(UNET_LAYERS_DOWN)]
        if depth:
            for layer, n in enumerate(flat):
                unet_attention(rows, f"{target}.attentions.{layer}", f"input_blocks.{n}.1", depth)
        for layer, n in enumerate(flat):
            unet_resnet(rows, f"{target}.resnets.{layer}", f"input_blocks.{n}.0",
                        UNET_DOWN_SHORTCUT[level] and layer == 0)
        if level < len(UNET_DOWN_ATTENTION) - 1:
            rows.pair(f"{target}.downsamplers.0.conv", f"input_blocks.{3 * (level + 1)}.0.op")
    # Up levels: flat output block 3 * level + layer; every first-of-level
    # resnet takes the skip concatenation, so every resnet has a shortcut.
    for level, depth in enumerate(UNET_UP_ATTENTION):
        target = f"up_blocks.{level}"
        flat = [3 * level + layer for layer in range(UNET_LAYERS_UP)]
        if depth:
            for layer, n in enumerate(flat):
                unet_attention(rows, f"{target}.attentions.{layer}", f"output_blocks.{n}.1", depth)
        for layer, n in enumerate(flat):
            unet_resnet(rows, f"{target}.resnets.{layer}", f"output_blocks.{n}.0", True)
        if level < len(UNET_UP_ATTENTION) - 1:
            last = flat[-1]
            rows.pair(f"{target}.upsamplers.0.conv", f"output_blocks.{last}.{2 if depth else 1}.conv")
    unet_attention(rows, "mid_block.attentions.0", "middle_block.1", UNET_UP_ATTENTION[0])
    unet_resnet(rows, "mid_block.resnets.0", "middle_block.0", False)
    unet_resnet(rows, "mid_block.resnets.1", "middle_block.2", False)
    rows.pair("conv_norm_out", "out.0")
    rows.pair("conv_out", "out.2")
    return rows.rows


# --- the SDXL VAE: the original layout's encoder "down" and decoder "up"
# levels (the decoder's numbered from the output side), "block" resnets and
# an "attn_1" of 1x1 convolutions in the middle.

VAE_LEVELS = 4
VAE_DOWN_SHORTCUT = [False, True, True, False]
VAE_UP_SHORTCUT = [False, False, True, True]  # diffusers order (original up.3 .. up.0)


def vae_resnet(rows, target, source, shortcut):
    rows.pair(f"{target}.norm1", f"{source}.norm1")
    rows.pair(f"{target}.conv1", f"{source}.conv1")
    rows.pair(f"{target}.norm2", f"{source}.norm2")
    rows.pair(f"{target}.conv2", f"{source}.conv2")
    if shortcut:
        rows.pair(f"{target}.conv_shortcut", f"{source}.nin_shortcut")


def vae_mid(rows, side):
    t = f"{side}.mid_block"
    s = f"{side}.mid"
    # The attention registers its group norm, then q, k, v and the output.
    rows.pair(f"{t}.attentions.0.group_norm", f"{s}.attn_1.norm")
    for target, source in (("to_q", "q"), ("to_k", "k"), ("to_v", "v"), ("to_out.0", "proj_out")):
        rows.rows.append([f"{t}.attentions.0.{target}.weight", f"{s}.attn_1.{source}.weight", "squeeze"])
        rows.rename(f"{t}.attentions.0.{target}.bias", f"{s}.attn_1.{source}.bias")
    vae_resnet(rows, f"{t}.resnets.0", f"{s}.block_1", False)
    vae_resnet(rows, f"{t}.resnets.1", f"{s}.block_2", False)


def sdxl_vae():
    rows = Rows()
    rows.pair("encoder.conv_in", "encoder.conv_in")
    for level in range(VAE_LEVELS):
        for layer in range(2):
            vae_resnet(rows, f"encoder.down_blocks.{level}.resnets.{layer}", f"encoder.down.{level}.block.{layer}",
                       VAE_DOWN_SHORTCUT[level] and layer == 0)
        if level < VAE_LEVELS - 1:
            rows.pair(f"encoder.down_blocks.{level}.downsamplers.0.conv", f"encoder.down.{level}.downsample.conv")
    vae_mid(rows, "encoder")
    rows.pair("encoder.conv_norm_out", "encoder.norm_out")
    rows.pair("encoder.conv_out", "encoder.conv_out")
    rows.pair("decoder.conv_in", "decoder.conv_in")
    # The decoder registers its up blocks before it assigns its middle block.
    for level in range(VAE_LEVELS):
        original = VAE_LEVELS - 1 - level
        for layer in range(3):
            vae_resnet(rows, f"decoder.up_blocks.{level}.resnets.{layer}", f"decoder.up.{original}.block.{layer}",
                       VAE_UP_SHORTCUT[level] and layer == 0)
        if level < VAE_LEVELS - 1:
            rows.pair(f"decoder.up_blocks.{level}.upsamplers.0.conv", f"decoder.up.{original}.upsample.conv")
    vae_mid(rows, "decoder")
    rows.pair("decoder.conv_norm_out", "decoder.norm_out")
    rows.pair("decoder.conv_out", "decoder.conv_out")
    rows.pair("quant_conv", "quant_conv")
    rows.pair("post_quant_conv", "post_quant_conv")
    return rows.rows


# --- the two CLIP text encoders. The first is already in the transformers
# layout (rows are identities); the second is OpenCLIP's, with a fused
# attention input projection cut into q, k and v and a projection stored
# the other way round.

CLIP_L_LAYERS = 12
CLIP_G_LAYERS = 32


def clip_l():
    rows = Rows()
    e = "text_model.embeddings"
    rows.rename(f"{e}.token_embedding.weight", f"{e}.token_embedding.weight")
    rows.rename(f"{e}.position_embedding.weight", f"{e}.position_embedding.weight")
    for i in range(CLIP_L_LAYERS):
        p = f"text_model.encoder.layers.{i}"
        for n in ("self_attn.k_proj", "self_attn.v_proj", "self_attn.q_proj", "self_attn.out_proj",
                  "layer_norm1", "mlp.fc1", "mlp.fc2", "layer_norm2"):
            rows.pair(f"{p}.{n}", f"{p}.{n}")
    rows.pair("text_model.final_layer_norm", "text_model.final_layer_norm")
    return rows.rows


def clip_g():
    rows = Rows()
    e = "text_model.embeddings"
    rows.rename(f"{e}.token_embedding.weight", "token_embedding.weight")
    rows.rename(f"{e}.position_embedding.weight", "positional_embedding")
    # The transformers attention registers k, v, q, then the output.
    qkv_block = {"q_proj": 0, "k_proj": 1, "v_proj": 2}
    for i in range(CLIP_G_LAYERS):
        t = f"text_model.encoder.layers.{i}"
        s = f"transformer.resblocks.{i}"
        for proj in ("k_proj", "v_proj", "q_proj"):
            for n, fused in (("weight", "in_proj_weight"), ("bias", "in_proj_bias")):
                rows.rows.append([f"{t}.self_attn.{proj}.{n}", f"{s}.attn.{fused}", "split", qkv_block[proj], 3])
        rows.pair(f"{t}.self_attn.out_proj", f"{s}.attn.out_proj")
        rows.pair(f"{t}.layer_norm1", f"{s}.ln_1")
        rows.pair(f"{t}.mlp.fc1", f"{s}.mlp.c_fc")
        rows.pair(f"{t}.mlp.fc2", f"{s}.mlp.c_proj")
        rows.pair(f"{t}.layer_norm2", f"{s}.ln_2")
    rows.pair("text_model.final_layer_norm", "ln_final")
    rows.rows.append(["text_projection.weight", "text_projection", "transpose"])
    return rows.rows


def component(name, prefix, routes, drop=(), optional=()):
    return {"component": name, "drop": list(drop), "optional": list(optional), "prefix": prefix, "routes": routes}


def sdxl():
    return {
        "converter": SDXL,
        "reference": SDXL_REFERENCE,
        "components": [
            component("text_encoder", "conditioner.embedders.0.transformer.", clip_l(),
                      optional=["text_model.embeddings.position_ids"]),
            component("text_encoder_2", "conditioner.embedders.1.model.", clip_g(), drop=["logit_scale"],
                      optional=["transformer.text_model.embeddings.position_ids"]),
            component("unet", "model.diffusion_model.", sdxl_unet()),
            component("vae", "first_stage_model.", sdxl_vae()),
        ],
    }


# The facts each table must meet before it ships: what is known of the
# published table without its rows (byte length, prefixes, lists, routes per
# component, kinds, telling rows, reference) and, for SDXL, that the UNet's
# target keys are exactly the key set banked for the diffusers UNet.
FACTS = {
    SDXL: {
        "bytes": 285013,
        "reference": SDXL_REFERENCE,
        "components": [
            ("text_encoder", "conditioner.embedders.0.transformer.", 196, [], ["text_model.embeddings.position_ids"]),
            ("text_encoder_2", "conditioner.embedders.1.model.", 517, ["logit_scale"],
             ["transformer.text_model.embeddings.position_ids"]),
            ("unet", "model.diffusion_model.", 1680, [], []),
            ("vae", "first_stage_model.", 248, [], []),
        ],
        "kinds": {"split": 192, "squeeze": 8, "transpose": 1, "rename": 2641 - 201},
        "rows": [
            ("unet", ["conv_in.weight", "input_blocks.0.0.weight"]),
            ("text_encoder_2", ["text_model.encoder.layers.0.self_attn.k_proj.weight",
                                "transformer.resblocks.0.attn.in_proj_weight", "split", 1, 3]),
            ("text_encoder_2", ["text_projection.weight", "text_projection", "transpose"]),
            ("vae", ["encoder.mid_block.attentions.0.to_q.weight", "encoder.mid.attn_1.q.weight", "squeeze"]),
        ],
        "keyset": ("unet", "sha256:2436aeff3928c76be65fb69aced3d159c1a245bf0911b3acc2c1791386ca1cc6"),
    },
}

# Converter -> (file name under core/ingest/convert/route-tables, builder); the
# numbered names keep the compiled-in order (SDXL first, Anima next). Anima's
# table has no builder: its text-conditioner adapter and its VAE are not
# named here by rules known well enough to derive them.
TABLES = {SDXL: ("1-sdxl.json", sdxl)}
OUT = HERE / "route-tables"


def text(table):
    return json.dumps(table, sort_keys=True, separators=(",", ":"), ensure_ascii=True) + "\n"


def keyset_digest(keys):
    # The fingerprint's key-set digest: SHA-256 of the sorted keys as a
    # canonical JSON array.
    body = json.dumps(sorted(keys), separators=(",", ":"), ensure_ascii=True).encode()
    return "sha256:" + hashlib.sha256(body).hexdigest()


def check(converter, table):
    """(fact, held) for every fact the table must meet."""
    facts = FACTS[converter]
    out = [("bytes", len(text(table).encode()) == facts["bytes"]),
           ("reference", table["reference"] == facts["reference"])]
    comps = table["components"]
    out.append(("components", [c["component"] for c in comps] == [f[0] for f in facts["components"]]))
    by_name = {c["component"]: c for c in comps}
    for name, prefix, count, drop, optional in facts["components"]:
        c = by_name.get(name, {})
        out.append((f"{name} prefix", c.get("prefix") == prefix))
        out.append((f"{name} routes", len(c.get("routes", [])) == count))
        out.append((f"{name} drop/optional", c.get("drop") == drop and c.get("optional") == optional))
    kinds = {}
    for c in comps:
        for r in c["routes"]:
            k = r[2] if len(r) > 2 else "rename"
            kinds[k] = kinds.get(k, 0) + 1
    out.append(("kinds", kinds == {k: v for k, v in facts["kinds"].items() if v}))
    for name, row in facts["rows"]:
        out.append((f"row {row[0]}", row in by_name.get(name, {}).get("routes", [])))
    name, digest = facts["keyset"]
    out.append((f"{name} key set", keyset_digest(r[0] for r in by_name.get(name, {}).get("routes", [])) == digest))
    return out


def main(argv):
    """Writes every table whose facts all hold and removes any other; prints
    each fact with --facts; with --check only compares (exit 1 on a
    difference); --print <converter> writes that derived table to stdout."""
    if "--print" in argv:
        # The derived table as text, shipped or not, for tests that plan it.
        converter = argv[argv.index("--print") + 1]
        sys.stdout.write(text(TABLES[converter][1]()))
        return 0
    compare = "--check" in argv
    differ = False
    for converter, (name, build) in TABLES.items():
        table = build()
        facts = check(converter, table)
        if "--facts" in argv:
            for fact, held in facts:
                print(f"{'PASS' if held else 'FAIL'} {converter}: {fact}")
        path = OUT / name
        ships = all(held for _, held in facts)
        want = text(table) if ships else None
        have = path.read_text() if path.exists() else None
        if compare:
            differ |= have != want
        elif want is None:
            path.unlink(missing_ok=True)
        else:
            OUT.mkdir(exist_ok=True)
            path.write_text(want)
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
