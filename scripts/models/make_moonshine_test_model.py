#!/usr/bin/python3
"""Writes a tiny scripted Moonshine-style model for tests, under the file names the app expects:
preprocess.onnx, encode.int8.onnx, uncached_decode.int8.onnx, cached_decode.int8.onnx and
tokens.txt.  Needs Debian's python3-onnx and python3-numpy (run with /usr/bin/python3).

Behaviour: the preprocessor keeps every 384th sample's magnitude as a one-value feature frame, the
encoder passes the frames on; when any frame is louder than --threshold, greedy decoding from
<s> emits the words of --text one per step and then </s>; otherwise </s> at once (silence ->
empty text).  Token ids: 0 <unk>, 1 <s>, 2 </s>, then the words; every word after the first
begins with U+2581, which the library turns into a space."""
import argparse, os
import numpy as np
import onnx
from onnx import helper as h, TensorProto as T, numpy_helper as nh

ap = argparse.ArgumentParser()
ap.add_argument("outdir")
ap.add_argument("--text", default="hello voxtrel")
ap.add_argument("--threshold", type=float, default=0.05)
a = ap.parse_args()
os.makedirs(a.outdir, exist_ok=True)

words = a.text.split()
symbols = ["<unk>", "<s>", "</s>"] + [(w if i == 0 else "\u2581" + w) for i, w in enumerate(words)]
V, SOS, EOS = len(symbols), 1, 2
OPSET = [h.make_opsetid("", 13)]
c = lambda n, arr: nh.from_array(np.asarray(arr), n)

def save(graph, name):
    m = h.make_model(graph, opset_imports=OPSET, producer_name="voxtrel-test-model")
    m.ir_version = 8
    onnx.checker.check_model(m)
    onnx.save(m, os.path.join(a.outdir, name))

# preprocess: audio (1, N) -> features (1, T, 1), T = ceil(N / 384)
save(h.make_graph([
    h.make_node("Slice", ["audio", "s0", "s1", "ax", "st"], ["picked"]),
    h.make_node("Abs", ["picked"], ["mag"]),
    h.make_node("Unsqueeze", ["mag", "ax2"], ["features"]),
], "preprocess",
    [h.make_tensor_value_info("audio", T.FLOAT, [1, "N"])],
    [h.make_tensor_value_info("features", T.FLOAT, [1, "T", 1])],
    [c("s0", np.array([0], np.int64)), c("s1", np.array([2**62], np.int64)), c("ax", np.array([1], np.int64)),
     c("st", np.array([384], np.int64)), c("ax2", np.array([2], np.int64))]), "preprocess.onnx")

# encoder: features, features_len -> encoder_out (the frames as they are)
save(h.make_graph([h.make_node("Identity", ["features"], ["encoder_out"])], "encode",
    [h.make_tensor_value_info("features", T.FLOAT, [1, "T", 1]),
     h.make_tensor_value_info("features_len", T.INT32, [1])],
    [h.make_tensor_value_info("encoder_out", T.FLOAT, [1, "T", 1])]), "encode.int8.onnx")

# next-token table: <s> -> first word -> ... -> last word -> </s>
nxt = np.zeros((V, V), np.float32)
chain = [SOS] + list(range(3, V)) + [EOS]
for cur, n in zip(chain, chain[1:]):
    nxt[cur, n] = 10.0
for t in (0, EOS):
    nxt[t, EOS] = 10.0
stop = np.zeros((1, 1, V), np.float32); stop[0, 0, EOS] = 10.0

def decoder(name, cached):
    inputs = [h.make_tensor_value_info("tokens", T.INT32, [1, 1]),
              h.make_tensor_value_info("encoder_out", T.FLOAT, [1, "T", 1]),
              h.make_tensor_value_info("seq_len", T.INT32, [1])]
    nodes = [h.make_node("Cast", ["tokens"], ["t64"], to=T.INT64),
             h.make_node("Gather", ["Next", "t64"], ["go"], axis=0)]                    # (1,1,V)
    if cached:
        # the gate decided at the first step travels in the state
        inputs.append(h.make_tensor_value_info("state", T.FLOAT, [1]))
        nodes.append(h.make_node("Identity", ["state"], ["gate"]))
    else:
        nodes += [h.make_node("ReduceMax", ["encoder_out"], ["loudest"], keepdims=0),
                  h.make_node("Greater", ["loudest", "thr"], ["heard"]),
                  h.make_node("Cast", ["heard"], ["g0"], to=T.FLOAT),
                  h.make_node("Reshape", ["g0", "one_shape"], ["gate"])]
    nodes += [h.make_node("Sub", ["one", "gate"], ["ungate"]),
              h.make_node("Mul", ["go", "gate"], ["a"]),
              h.make_node("Mul", ["Stop", "ungate"], ["b"]),
              h.make_node("Add", ["a", "b"], ["logits"]),
              h.make_node("Identity", ["gate"], ["next_state"])]
    save(h.make_graph(nodes, name, inputs,
        [h.make_tensor_value_info("logits", T.FLOAT, [1, 1, V]),
         h.make_tensor_value_info("next_state", T.FLOAT, [1])],
        [c("Next", nxt), c("Stop", stop), c("one", np.float32(1.0)), c("thr", np.float32(a.threshold)),
         c("one_shape", np.array([1], np.int64))]), name + ".int8.onnx")

decoder("uncached_decode", False)
decoder("cached_decode", True)

with open(os.path.join(a.outdir, "tokens.txt"), "w") as f:
    for i, s in enumerate(symbols):
        f.write("%s %d\n" % (s, i))
print("wrote", a.outdir, "V=%d" % V)
