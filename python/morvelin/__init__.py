"""Morvelin: a content-addressed store for ML model weights.

The native extension lives in ``morvelin._quill``; its submodule
``morvelin._quill.plane`` holds the device plane.
"""
