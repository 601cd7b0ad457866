#!/usr/bin/python3
"""Writes an image-text model of ViT-B/16 size for the benchmarks, with random weights.

Usage: make_vit_model.py OUT_DIR. vision.onnx "pixel_values" [N,3,224,224] -> "image_embeds"
[N,768]: 16 x 16 patches, 12 pre-norm transformer layers of width 768 (12 heads, MLP 3072),
mean pooling and a projection, about 86M parameters and 17.5 GFLOP per frame. text.onnx
"input_ids" [1,L] -> "text_embeds" [1,768]: the mean of the tokens' rows of a lookup table.
Needs Debian's python3-onnx and python3-numpy; nothing here is committed as weights.
"""
import json
import math
import os
import shutil
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

WIDTH, LAYERS, HEADS, MLP, PATCH, SIZE = 768, 12, 12, 3072, 16, 224
TOKENS = (SIZE // PATCH) ** 2


def save(path, nodes, inputs, outputs, inits):
    graph = helper.make_graph(nodes, os.path.basename(path), inputs, outputs, initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="tolvane-bench")
    model.ir_version = 8
    onnx.save(model, path)


def vision(path, rng):
    inits, nodes = [], []

    def w(name, shape, scale=0.02):
        inits.append(numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name))
        return name

    def c(name, value, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.array(value, dtype=dtype), name))
        return name

    def node(op, ins, out, **kw):
        nodes.append(helper.make_node(op, ins, [out], **kw))
        return out

    c("ln_w", np.ones(WIDTH))
    c("ln_b", np.zeros(WIDTH))
    c("tok_shape", [0, WIDTH, TOKENS], np.int64)
    c("head_shape", [0, TOKENS, HEADS, WIDTH // HEADS], np.int64)
    c("merge_shape", [0, TOKENS, WIDTH], np.int64)
    c("scale", 1.0 / math.sqrt(WIDTH // HEADS))
    c("half", 0.5)
    c("one", 1.0)
    c("rsqrt2", 1.0 / math.sqrt(2.0))
    x = node("Conv", ["pixel_values", w("patch_w", (WIDTH, 3, PATCH, PATCH)), c("patch_b", np.zeros(WIDTH))], "patches",
             strides=[PATCH, PATCH])
    x = node("Reshape", [x, "tok_shape"], "tok0")
    x = node("Transpose", [x], "tok1", perm=[0, 2, 1])
    x = node("Add", [x, w("pos", (1, TOKENS, WIDTH))], "h0")
    for i in range(LAYERS):
        p = f"l{i}_"
        n1 = node("LayerNormalization", [x, "ln_w", "ln_b"], p + "n1", axis=-1)
        qkv = node("Add", [node("MatMul", [n1, w(p + "qkv_w", (WIDTH, 3 * WIDTH))], p + "qkv0"),
                           c(p + "qkv_b", np.zeros(3 * WIDTH))], p + "qkv")
        nodes.append(helper.make_node("Split", [qkv, c(p + "split", [WIDTH] * 3, np.int64)],
                                      [p + "q0", p + "k0", p + "v0"], axis=-1))
        q = node("Transpose", [node("Reshape", [p + "q0", "head_shape"], p + "q1")], p + "q", perm=[0, 2, 1, 3])
        k = node("Transpose", [node("Reshape", [p + "k0", "head_shape"], p + "k1")], p + "k", perm=[0, 2, 3, 1])
        v = node("Transpose", [node("Reshape", [p + "v0", "head_shape"], p + "v1")], p + "v", perm=[0, 2, 1, 3])
        a = node("Softmax", [node("Mul", [node("MatMul", [q, k], p + "s0"), "scale"], p + "s1")], p + "a", axis=-1)
        o = node("MatMul", [a, v], p + "o0")
        o = node("Reshape", [node("Transpose", [o], p + "o1", perm=[0, 2, 1, 3]), "merge_shape"], p + "o2")
        o = node("Add", [node("MatMul", [o, w(p + "out_w", (WIDTH, WIDTH))], p + "o3"), c(p + "out_b", np.zeros(WIDTH))],
                 p + "o4")
        x = node("Add", [x, o], p + "r1")
        n2 = node("LayerNormalization", [x, "ln_w", "ln_b"], p + "n2", axis=-1)
        u = node("Add", [node("MatMul", [n2, w(p + "fc1_w", (WIDTH, MLP))], p + "u0"), c(p + "fc1_b", np.zeros(MLP))],
                 p + "u1")
        g = node("Erf", [node("Mul", [u, "rsqrt2"], p + "g0")], p + "g1")
        g = node("Mul", [node("Mul", [u, "half"], p + "g2"), node("Add", [g, "one"], p + "g3")], p + "g4")
        d = node("Add", [node("MatMul", [g, w(p + "fc2_w", (MLP, WIDTH))], p + "d0"), c(p + "fc2_b", np.zeros(WIDTH))],
                 p + "d1")
        x = node("Add", [x, d], f"h{i + 1}")
    x = node("LayerNormalization", [x, "ln_w", "ln_b"], "final", axis=-1)
    x = node("ReduceMean", [x], "pooled", axes=[1], keepdims=0)
    node("MatMul", [x, w("proj", (WIDTH, WIDTH))], "image_embeds")
    save(path, nodes, [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, ["N", 3, SIZE, SIZE])],
         [helper.make_tensor_value_info("image_embeds", TensorProto.FLOAT, ["N", WIDTH])], inits)


def text(path, rng):
    rows = 1024
    table = (rng.standard_normal((rows, WIDTH)) * 0.1).astype(np.float32)
    nodes = [helper.make_node("Mod", ["input_ids", "rows"], ["ids"]),
             helper.make_node("Gather", ["table", "ids"], ["emb"], axis=0),
             helper.make_node("ReduceMean", ["emb"], ["text_embeds"], axes=[1], keepdims=0)]
    save(path, nodes, [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "L"])],
         [helper.make_tensor_value_info("text_embeds", TensorProto.FLOAT, [1, WIDTH])],
         [numpy_helper.from_array(table, "table"), numpy_helper.from_array(np.array([rows], dtype=np.int64), "rows")])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(16)
    text(os.path.join(out, "text.onnx"), rng)
    here = os.path.dirname(os.path.abspath(__file__))
    shutil.copyfile(os.path.join(here, "..", "..", "tests", "data", "tokenizers", "clip.json"),
                    os.path.join(out, "tokenizer.json"))
    with open(os.path.join(out, "config.json"), "w") as f:
        json.dump({"image_size": SIZE, "mean": [0.5, 0.5, 0.5], "std": [0.5, 0.5, 0.5], "max_text_len": 64,
                   "pad_token_id": 1, "embed_dim": WIDTH, "normalize_embeddings": True}, f)
    # Written last, under a temporary name: its presence marks a complete model.
    vision(os.path.join(out, "vision.onnx.tmp"), rng)
    os.replace(os.path.join(out, "vision.onnx.tmp"), os.path.join(out, "vision.onnx"))


if __name__ == "__main__":
    main()
