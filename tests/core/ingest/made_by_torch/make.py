"""Writes the files in this folder that torch made once, so the tests that
compare against torch run on a machine without it.

Run from this folder with torch installed (Debian's python3-torch):
    /usr/bin/python3 make.py
- zip.pt, legacy.pt: torch.save of one small tensor, in the zip format and in
  the older bare-pickle format; the carrier reader must refuse both by their
  opening bytes.
- bf16_to_f16.bin: torch's bf16 -> f16 narrowing of every one of the 65,536
  bf16 codes, in code order, as little-endian 16-bit f16 codes.
"""
import numpy as np
import torch

t = {"w": torch.arange(6, dtype=torch.float32)}
torch.save(t, "zip.pt")
torch.save(t, "legacy.pt", _use_new_zipfile_serialization=False)

codes = torch.arange(0, 65536, dtype=torch.int32).to(torch.int16).view(torch.bfloat16)
codes.to(torch.float16).view(torch.int16).numpy().astype("<u2").tofile("bf16_to_f16.bin")
print("torch", torch.__version__)
