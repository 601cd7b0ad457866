"""Writes a tiny language model and vision projector that llama.cpp really loads.

    make_tiny_gguf.py OUT_DIR     (gguf-py of the llama.cpp tree on PYTHONPATH)

tiny-llm.gguf: llama architecture, one block, SentencePiece vocabulary with byte fallback. All
token embeddings are equal and the attention and feed-forward outputs are zero, so the hidden
state is the same at every position and greedy sampling always yields the token "x": a caption of
n tokens is exactly "x" * n, and generation never ends early.
tiny-mmproj.gguf: a llava-style MLP projector with no encoder blocks (28x28 pixels, 14-pixel
patches: 4 image tokens) whose output width matches the language model.
"""
import sys
from pathlib import Path

import numpy as np
import gguf

N_EMBD, N_HEAD, N_FF = 32, 4, 64
V_EMBD, V_FF, IMAGE, PATCH = 16, 32, 28, 14


def f32(*shape, value=None, rng=np.random.default_rng(7)):
    if value is not None:
        return np.full(shape, value, dtype=np.float32)
    return (rng.standard_normal(shape) * 0.02).astype(np.float32)


def write_llm(path):
    tokens = [b"<unk>", b"<s>", b"</s>"] + [b"<0x%02X>" % b for b in range(256)] + [b"x", b"\xe2\x96\x81"]
    types = [gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL]
    types += [gguf.TokenType.BYTE] * 256 + [gguf.TokenType.NORMAL] * 2
    x = tokens.index(b"x")

    w = gguf.GGUFWriter(str(path), "llama")
    w.add_name("tiny")
    w.add_context_length(512)
    w.add_embedding_length(N_EMBD)
    w.add_block_count(1)
    w.add_feed_forward_length(N_FF)
    w.add_head_count(N_HEAD)
    w.add_head_count_kv(N_HEAD)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_rope_dimension_count(N_EMBD // N_HEAD)
    w.add_file_type(gguf.LlamaFileType.ALL_F32)
    w.add_tokenizer_model("llama")
    w.add_token_list(tokens)
    w.add_token_scores([0.0] * len(tokens))
    w.add_token_types(types)
    w.add_bos_token_id(1)
    w.add_eos_token_id(2)
    w.add_unk_token_id(0)

    output = f32(len(tokens), N_EMBD, value=0.0)
    output[x] = 0.1
    w.add_tensor("token_embd.weight", f32(len(tokens), N_EMBD, value=1.0))
    w.add_tensor("output_norm.weight", f32(N_EMBD, value=1.0))
    w.add_tensor("output.weight", output)
    w.add_tensor("blk.0.attn_norm.weight", f32(N_EMBD, value=1.0))
    for name in ("attn_q", "attn_k", "attn_v"):
        w.add_tensor(f"blk.0.{name}.weight", f32(N_EMBD, N_EMBD))
    w.add_tensor("blk.0.attn_output.weight", f32(N_EMBD, N_EMBD, value=0.0))
    w.add_tensor("blk.0.ffn_norm.weight", f32(N_EMBD, value=1.0))
    w.add_tensor("blk.0.ffn_gate.weight", f32(N_FF, N_EMBD))
    w.add_tensor("blk.0.ffn_up.weight", f32(N_FF, N_EMBD))
    w.add_tensor("blk.0.ffn_down.weight", f32(N_EMBD, N_FF, value=0.0))
    finish(w)


def write_projector(path):
    n_patches = (IMAGE // PATCH) ** 2
    w = gguf.GGUFWriter(str(path), "clip")
    w.add_name("tiny-mmproj")
    w.add_bool("clip.has_vision_encoder", True)
    w.add_string("clip.projector_type", "mlp")
    w.add_uint32("clip.vision.image_size", IMAGE)
    w.add_uint32("clip.vision.patch_size", PATCH)
    w.add_uint32("clip.vision.embedding_length", V_EMBD)
    w.add_uint32("clip.vision.feed_forward_length", V_FF)
    w.add_uint32("clip.vision.projection_dim", N_EMBD)
    w.add_uint32("clip.vision.attention.head_count", 1)
    w.add_float32("clip.vision.attention.layer_norm_epsilon", 1e-5)
    w.add_uint32("clip.vision.block_count", 0)
    w.add_array("clip.vision.image_mean", [0.5, 0.5, 0.5])
    w.add_array("clip.vision.image_std", [0.5, 0.5, 0.5])
    w.add_tensor("v.patch_embd.weight", f32(V_EMBD, 3, PATCH, PATCH))
    w.add_tensor("v.position_embd.weight", f32(n_patches, V_EMBD))
    w.add_tensor("mm.0.weight", f32(V_FF, V_EMBD))
    w.add_tensor("mm.0.bias", f32(V_FF))
    w.add_tensor("mm.2.weight", f32(N_EMBD, V_FF))
    w.add_tensor("mm.2.bias", f32(N_EMBD))
    finish(w)


def finish(w):
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


if __name__ == "__main__":
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    write_llm(out / "tiny-llm.gguf")
    write_projector(out / "tiny-mmproj.gguf")
