#!/usr/bin/python3
"""Writes a model folder of tiny ONNX files that carry chosen metadata but compute nothing useful,
for tests of the families that have no generated model (Moonshine, Canary): the app's folder
checks read them, a stand-in recognizer takes the library's place.  Needs python3-onnx.

  make_onnx_stand_in.py OUTDIR --files a.onnx b.onnx ... --tokens N [--meta key=value ...]

The first file gets the metadata; tokens.txt gets N lines, the first ones Canary's language tokens."""
import argparse, os
import onnx
from onnx import helper as h, TensorProto as T

ap = argparse.ArgumentParser()
ap.add_argument("outdir")
ap.add_argument("--files", nargs="+", required=True)
ap.add_argument("--tokens", type=int, default=4)
ap.add_argument("--meta", nargs="*", default=[])
a = ap.parse_args()
os.makedirs(a.outdir, exist_ok=True)

for i, name in enumerate(a.files):
    graph = h.make_graph([h.make_node("Identity", ["x"], ["y"])], "stand_in",
                         [h.make_tensor_value_info("x", T.FLOAT, ["N"])],
                         [h.make_tensor_value_info("y", T.FLOAT, ["N"])])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)], producer_name="voxtrel-test-model")
    model.ir_version = 8
    if i == 0:
        for kv in a.meta:
            key, value = kv.split("=", 1)
            e = model.metadata_props.add(); e.key, e.value = key, value
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(a.outdir, name))

with open(os.path.join(a.outdir, "tokens.txt"), "w") as f:
    # The Canary language tokens first: the library refuses a Canary vocabulary without any.
    names = ["<|en|>", "<|es|>", "<|de|>", "<|fr|>"]
    for i in range(a.tokens):
        f.write("%s %d\n" % (names[i] if i < len(names) else "<|t%d|>" % i, i))
