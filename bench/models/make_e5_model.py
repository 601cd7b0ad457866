#!/usr/bin/python3
"""Writes a text encoder of the size and cost of the catalogue's "text-e5-small" (a multilingual
e5-small quantised to 8 bits) for the benchmarks, with random weights.

Usage: make_e5_model.py OUT_DIR. model.onnx "input_ids", "attention_mask", "token_type_ids"
int64 [n,L] -> "last_hidden_state" [n,L,384]: a BERT-style encoder of 12 post-norm layers of
width 384 (12 heads, MLP 1536) over a vocabulary of 250,000 word pieces, about 117M parameters,
its embedding table and the weights of its matrix products in 8 bits (dynamically quantised
products, as the quantisation tools write them), 118 MB as the catalogue's file, 0.04 GOP a
token. tokenizer.json is a WordPiece tokenizer of that vocabulary: the benchmarks' caption
words, digits and filler pieces. Needs Debian's python3-onnx and python3-numpy; nothing here is
committed as weights.
"""
import json
import math
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fixtures"))
from make_models import PUNCTUATION, SPECIALS, wordpiece_tokenizer  # noqa: E402

WIDTH, LAYERS, HEADS, MLP, VOCAB, POSITIONS = 384, 12, 12, 1536, 250000, 512
# The words of the benchmarks' captions, on-screen text and queries.
WORDS = ["waves", "rocky", "shore", "dusk", "harbour", "boat", "street", "market", "children", "playing", "mountain",
         "snow", "dog", "running", "beach", "a", "near", "the", "in", "frame", "at", "clip", "on", "passage", "query",
         "warm", "up", "model"]


def vocabulary():
    words = list(WORDS) + [str(d) for d in range(100)] + ["##" + str(d) for d in range(100)]
    fixed = len(SPECIALS) + len(PUNCTUATION) + len(words)
    words += ["w%05d" % i for i in range(VOCAB - fixed)]
    return words


def save(path, nodes, inputs, outputs, inits):
    from onnx import save as onnx_save
    graph = helper.make_graph(nodes, os.path.basename(path), inputs, outputs, initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="tolvane-bench")
    model.ir_version = 8
    onnx_save(model, path)


def encoder(path, rng):
    inits, nodes = [], []

    def w(name, shape, scale=0.02):
        inits.append(numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name))
        return name

    def w8(name, shape, scale=0.02):
        """8-bit weights of about `scale`'s spread, and their scale."""
        q = np.clip(np.round(rng.standard_normal(shape) * 40), -127, 127).astype(np.int8)
        inits.append(numpy_helper.from_array(q, name))
        inits.append(numpy_helper.from_array(np.array(scale / 40, dtype=np.float32), name + "_scale"))
        return name

    def c(name, value, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.array(value, dtype=dtype), name))
        return name

    def node(op, ins, out, **kw):
        nodes.append(helper.make_node(op, ins, [out], **kw))
        return out

    def layer_norm(x, name):
        return node("LayerNormalization", [x, "ln_w", "ln_b"], name, axis=-1, epsilon=1e-12)

    c("ln_w", np.ones(WIDTH))
    c("ln_b", np.zeros(WIDTH))
    c("zero", 0, np.int64)
    c("one_i", 1, np.int64)
    c("axis1", [1], np.int64)
    c("axes12", [1, 2], np.int64)
    c("head_shape", [0, 0, HEADS, WIDTH // HEADS], np.int64)
    c("merge_shape", [0, 0, WIDTH], np.int64)
    c("scale", 1.0 / math.sqrt(WIDTH // HEADS))
    c("half", 0.5)
    c("one", 1.0)
    c("rsqrt2", 1.0 / math.sqrt(2.0))
    c("masked", -10000.0)
    # Embeddings: word piece + position + token type, then a layer norm.
    length = node("Gather", [node("Shape", ["input_ids"], "ids_shape"), "one_i"], "length", axis=0)
    positions = node("Range", ["zero", length, "one_i"], "positions")
    c("zero8", 0, np.int8)
    x = node("Gather", [w8("word_emb", (VOCAB, WIDTH)), "input_ids"], "e_words8", axis=0)
    x = node("DequantizeLinear", [x, "word_emb_scale", "zero8"], "e_words")
    x = node("Add", [x, node("Gather", [w("pos_emb", (POSITIONS, WIDTH)), positions], "e_pos", axis=0)], "e1")
    x = node("Add", [x, node("Gather", [w("type_emb", (2, WIDTH)), "token_type_ids"], "e_types", axis=0)], "e2")
    x = layer_norm(x, "h0")
    # Padding is masked out of every attention: -10000 added to its scores.
    mask = node("Cast", ["attention_mask"], "mask_f", to=TensorProto.FLOAT)
    mask = node("Unsqueeze", [mask, "axes12"], "mask4")
    bias = node("Mul", [node("Sub", ["one", mask], "unmasked"), "masked"], "mask_bias")
    for i in range(LAYERS):
        p = f"l{i}_"

        def proj(x, name, n_in, n_out):
            # A dynamically quantised product: the input to 8 bits at run time, an integer product
            # with the 8-bit weights, scaled back.
            q = p + name
            nodes.append(helper.make_node("DynamicQuantizeLinear", [x], [q + "_xq", q + "_xs", q + "_xz"]))
            y = node("MatMulInteger", [q + "_xq", w8(q + "_w", (n_in, n_out)), q + "_xz", "zero8"], q + "_i")
            y = node("Cast", [y], q + "_f", to=TensorProto.FLOAT)
            y = node("Mul", [y, node("Mul", [q + "_xs", q + "_w_scale"], q + "_s")], q + "_y")
            return node("Add", [y, c(q + "_b", np.zeros(n_out))], q)

        q = node("Transpose", [node("Reshape", [proj(x, "q", WIDTH, WIDTH), "head_shape"], p + "q1")], p + "qh",
                 perm=[0, 2, 1, 3])
        k = node("Transpose", [node("Reshape", [proj(x, "k", WIDTH, WIDTH), "head_shape"], p + "k1")], p + "kh",
                 perm=[0, 2, 3, 1])
        v = node("Transpose", [node("Reshape", [proj(x, "v", WIDTH, WIDTH), "head_shape"], p + "v1")], p + "vh",
                 perm=[0, 2, 1, 3])
        s = node("Add", [node("Mul", [node("MatMul", [q, k], p + "s0"), "scale"], p + "s1"), bias], p + "s2")
        o = node("MatMul", [node("Softmax", [s], p + "a", axis=-1), v], p + "o0")
        o = node("Reshape", [node("Transpose", [o], p + "o1", perm=[0, 2, 1, 3]), "merge_shape"], p + "o2")
        x = layer_norm(node("Add", [x, proj(o, "out", WIDTH, WIDTH)], p + "r1"), p + "n1")
        u = proj(x, "fc1", WIDTH, MLP)
        g = node("Erf", [node("Mul", [u, "rsqrt2"], p + "g0")], p + "g1")
        g = node("Mul", [node("Mul", [u, "half"], p + "g2"), node("Add", [g, "one"], p + "g3")], p + "g4")
        x = layer_norm(node("Add", [x, proj(g, "fc2", MLP, WIDTH)], p + "r2"),
                       "last_hidden_state" if i + 1 == LAYERS else p + "n2")
    save(path, nodes,
         [helper.make_tensor_value_info(n, TensorProto.INT64, ["n", "L"])
          for n in ("input_ids", "attention_mask", "token_type_ids")],
         [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["n", "L", WIDTH])], inits)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    tok, _ = wordpiece_tokenizer(vocabulary(), max_length=512)
    with open(os.path.join(out, "tokenizer.json"), "w") as f:
        json.dump(tok, f, ensure_ascii=False)
    # Written last, under a temporary name: its presence marks a complete model.
    encoder(os.path.join(out, "model.onnx.tmp"), np.random.default_rng(5))
    os.replace(os.path.join(out, "model.onnx.tmp"), os.path.join(out, "model.onnx"))


if __name__ == "__main__":
    main()
