#!/usr/bin/env python3
"""Writes the small tokenizer.json fixtures of this folder.

The vocabularies are tiny (trained here on a few sentences) but the pipelines are those of
real models: CLIP (byte-level BPE with "</w>"), BERT/e5 (WordPiece), T5/SigLIP (Unigram with a
sentencepiece precompiled character map), a Llama-style BPE with byte fallback, and a "probe"
WordPiece whose vocabulary is single characters, so the ids show where pieces begin.
Run: python3 make_fixtures.py (rewrites the *.json fixtures next to it).
"""
import base64
import collections
import json
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

CORPUS = """a photo of a cat. a photo of a dog. a red car and a blue car.
the quick brown fox jumps over the lazy dog. photographs of cats and dogs playing.
an image of the sea at sunset, with boats. people walking in the city at night.
a close-up photo of a flower; red, blue, green and yellow colours. running, jumping, swimming.
unbelievable results: the best photo of the year! it's a beautiful day, isn't it?
"""


def write(name, obj):
    with open(os.path.join(HERE, name), "w", encoding="utf-8") as f:
        json.dump(obj, f, ensure_ascii=False, indent=1)
        f.write("\n")


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


def train_bpe(words, merges_wanted):
    """words: {tuple(symbols): count}. Returns the merges in order."""
    words = dict(words)
    merges = []
    for _ in range(merges_wanted):
        pairs = collections.Counter()
        for w, n in words.items():
            for a, b in zip(w, w[1:]):
                pairs[(a, b)] += n
        if not pairs:
            break
        best = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))[0]
        merges.append(best)
        new_words = {}
        for w, n in words.items():
            out, i = [], 0
            while i < len(w):
                if i + 1 < len(w) and (w[i], w[i + 1]) == best:
                    out.append(w[i] + w[i + 1])
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            new_words[tuple(out)] = new_words.get(tuple(out), 0) + n
        words = new_words
    return merges


CLIP_PATTERN = (r"<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|[\p{L}]+|[\p{N}]"
                r"|[^\s\p{L}\p{N}]+")


def clip():
    b2u = bytes_to_unicode()
    base = [b2u[b] for b in range(256)]
    vocab = {}
    for s in base + [s + "</w>" for s in base]:
        vocab.setdefault(s, len(vocab))
    counts = collections.Counter(re.findall(r"[a-z]+|[0-9]|[^\sa-z0-9]+", CORPUS.lower()))
    words = {}
    for w, n in counts.items():
        syms = [b2u[b] for b in w.encode()]
        syms[-1] += "</w>"
        words[tuple(syms)] = n
    merges = train_bpe(words, 160)
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    vocab["<|startoftext|>"] = len(vocab)
    vocab["<|endoftext|>"] = len(vocab)
    sot, eot = vocab["<|startoftext|>"], vocab["<|endoftext|>"]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": sot, "content": "<|startoftext|>", "single_word": False, "lstrip": False,
             "rstrip": False, "normalized": True, "special": True},
            {"id": eot, "content": "<|endoftext|>", "single_word": False, "lstrip": False,
             "rstrip": False, "normalized": False, "special": True},
        ],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "NFC"},
            {"type": "Replace", "pattern": {"Regex": r"\s+"}, "content": " "},
            {"type": "Lowercase"}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": CLIP_PATTERN}, "behavior": "Removed",
             "invert": True},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
             "use_regex": False}]},
        "post_processor": {"type": "RobertaProcessing", "sep": ["<|endoftext|>", eot],
                           "cls": ["<|startoftext|>", sot], "trim_offsets": False,
                           "add_prefix_space": False},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True,
                    "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<|endoftext|>",
                  "continuing_subword_prefix": "", "end_of_word_suffix": "</w>",
                  "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": vocab, "merges": [a + " " + b for a, b in merges]},
    }


def llama_bpe():
    vocab = {"<unk>": 0, "<s>": 1, "</s>": 2}
    # Bytes 0xF0-0xFF have no fallback token, so four-byte characters become <unk>.
    for b in range(0xF0):
        vocab["<0x%02X>" % b] = len(vocab)
    text = CORPUS.replace("\n", " ")
    chars = sorted(set("▁" + text.replace(" ", "")) | set("éüß"))
    for c in chars:
        vocab.setdefault(c, len(vocab))
    words = collections.Counter("▁" + w for w in text.split())
    merges = train_bpe({tuple(w): n for w, n in words.items()}, 120)
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": i, "content": c, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True} for i, c in enumerate(["<unk>", "<s>", "</s>"])],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Prepend", "prepend": "▁"},
            {"type": "Replace", "pattern": {"String": " "}, "content": "▁"}]},
        "pre_tokenizer": None,
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}}],
                           "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                                    {"Sequence": {"id": "A", "type_id": 0}},
                                    {"SpecialToken": {"id": "<s>", "type_id": 1}},
                                    {"Sequence": {"id": "B", "type_id": 1}}],
                           "special_tokens": {"<s>": {"id": "<s>", "ids": [1], "tokens": ["<s>"]}}},
        "decoder": None,
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>",
                  "continuing_subword_prefix": None, "end_of_word_suffix": None,
                  "fuse_unk": True, "byte_fallback": True, "ignore_merges": False,
                  "vocab": vocab, "merges": [[a, b] for a, b in merges]},
    }


def wordpiece_style_bpe():
    """BPE whose inner symbols carry a "##" prefix (continuing_subword_prefix)."""
    vocab = {"[UNK]": 0}
    text = CORPUS.lower()
    words = collections.Counter(re.findall(r"[a-z]+|[^\sa-z]", text))
    chars = sorted(set(text) - set(" \n"))
    for c in chars:
        vocab.setdefault(c, len(vocab))
        vocab.setdefault("##" + c, len(vocab))
    split = {tuple([w[0]] + ["##" + c for c in w[1:]]): n for w, n in words.items()}
    merges = []
    for _ in range(100):
        pairs = collections.Counter()
        for w, n in split.items():
            for a, b in zip(w, w[1:]):
                pairs[(a, b)] += n
        if not pairs:
            break
        best = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))[0]
        merges.append(best)
        merged = best[0] + best[1][2:]
        vocab.setdefault(merged, len(vocab))
        new = {}
        for w, n in split.items():
            out, i = [], 0
            while i < len(w):
                if i + 1 < len(w) and (w[i], w[i + 1]) == best:
                    out.append(merged)
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            new[tuple(out)] = new.get(tuple(out), 0) + n
        split = new
    return {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [{"id": 0, "content": "[UNK]", "single_word": False, "lstrip": False,
                          "rstrip": False, "normalized": False, "special": True}],
        "normalizer": {"type": "Lowercase"},
        "pre_tokenizer": {"type": "Whitespace"},
        "post_processor": None, "decoder": None,
        "model": {"type": "BPE", "dropout": None, "unk_token": "[UNK]",
                  "continuing_subword_prefix": "##", "end_of_word_suffix": None,
                  "fuse_unk": False, "byte_fallback": False, "vocab": vocab,
                  "merges": [a + " " + b for a, b in merges]},
    }


def bert():
    specials = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    vocab = {s: i for i, s in enumerate(specials)}
    for c in "!\"#$%&'()*+,-./0123456789:;<=>?@[\\]^_`{|}~abcdefghijklmnopqrstuvwxyz中文":
        vocab.setdefault(c, len(vocab))
    for c in "abcdefghijklmnopqrstuvwxyz0123456789":
        vocab.setdefault("##" + c, len(vocab))
    words = sorted(set(re.findall(r"[a-z]+", CORPUS.lower())))
    for w in words:
        if len(w) <= 5:
            vocab.setdefault(w, len(vocab))
    for piece in ["photo", "##graph", "##s", "##ing", "##ed", "un", "##believ", "##able", "cafe",
                  "##ful", "beauti", "col", "##our", "##ours", "##mp", "jump", "run", "##n",
                  "##ning", "swim", "##ming", "result", "image", "sunset", "people", "walk"]:
        vocab.setdefault(piece, len(vocab))
    added = [{"id": vocab[s], "content": s, "single_word": False, "lstrip": False,
              "rstrip": False, "normalized": False, "special": True} for s in specials]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}},
                                      {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
                           "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                                    {"Sequence": {"id": "A", "type_id": 0}},
                                    {"SpecialToken": {"id": "[SEP]", "type_id": 0}},
                                    {"Sequence": {"id": "B", "type_id": 1}},
                                    {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
                           "special_tokens": {
                               "[CLS]": {"id": "[CLS]", "ids": [vocab["[CLS]"]], "tokens": ["[CLS]"]},
                               "[SEP]": {"id": "[SEP]", "ids": [vocab["[SEP]"]], "tokens": ["[SEP]"]}}},
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


# --- sentencepiece precompiled character map -------------------------------------------------

def build_charsmap(rules):
    """rules: {source text: replacement}. Returns the blob: u32 trie size, darts-clone double
    array units, then the NUL-terminated replacements."""
    pool = b""
    values = {}
    for src, dst in sorted(rules.items()):
        values[src.encode()] = len(pool)
        pool += dst.encode() + b"\0"
    # Trie of the keys' bytes.
    trie = {}
    for key in values:
        node = trie
        for byte in key:
            node = node.setdefault(byte, {})
        node[None] = values[key]
    units = [0] * 4096
    used = set([0])
    bases = [0]

    def place(node, index):
        labels = sorted(k for k in node if k is not None)
        has_leaf = None in node
        wanted = labels + ([0] if has_leaf else [])
        offset = 1
        while True:
            spots = [index ^ offset ^ c for c in wanted]
            if all(s not in used and s < len(units) for s in spots) and offset < (1 << 21):
                break
            offset += 1
        for s in spots:
            used.add(s)
        units[index] |= offset << 10
        bases.append(index ^ offset)
        if has_leaf:
            units[index ^ offset] = (1 << 31) | node[None]
        for c in labels:
            child = index ^ offset ^ c
            child_node = node[c]
            units[child] = c | ((1 << 8) if None in child_node else 0)
            place(child_node, child)

    place(trie, 0)
    # Pad so that every lookup (base XOR any byte) stays inside the array, as darts-clone does.
    size = max(max(used), max(b | 0xFF for b in bases)) + 1
    units = units[:size]
    blob = struct.pack("<I", len(units) * 4) + b"".join(struct.pack("<I", u) for u in units) + pool
    return base64.b64encode(blob).decode()


CHARSMAP_RULES = {
    "ﬁ": "fi", "ﬂ": "fl", "™": "TM", "…": "...", "①": "1", "²": "2", "½": "1⁄2",
    "Ａ": "A", "ｂ": "b", "１": "1", "ｋ": "k", "\u3000": " ", "\u00a0": " ", "\t": " ",
    "\n": " ", "\r\n": " ", "\u200b": "", "\u0007": "",
    "e\u0301": "é", "A\u030a": "Å",  # composed, as NFKC would
    "x\u0301": "X",
}


def t5():
    pieces = [("<pad>", 0.0), ("</s>", 0.0), ("<unk>", 0.0)]
    scored = {
        "▁": -3.0, "▁a": -3.5, "▁the": -3.6, "▁of": -3.8, "▁photo": -7.0, "graph": -8.0,
        "▁photograph": -15.5, "s": -4.0, "▁cat": -8.5, "▁dog": -8.6, "▁red": -9.0,
        "▁blue": -9.1, "▁car": -9.2, "▁un": -7.5, "believ": -9.5, "able": -7.2,
        "▁unbelievable": -18.0, "fi": -9.0, "▁fi": -8.0, "TM": -11.0, "...": -8.0, ".": -4.5,
        ",": -4.6, "!": -6.0, "?": -6.2, "'": -6.5, "▁it": -6.8, "é": -9.0, "Å": -10.0,
        "X": -10.5, "▁X": -10.0, "1": -7.0, "2": -7.1, "⁄": -11.0, "▁1": -8.0, "A": -8.0, "k": -8.0,
        "▁sun": -9.5, "set": -9.0, "▁sunset": -19.0, "ing": -6.0, "▁run": -9.0, "n": -5.5,
    }
    for c in "abcdefghijklmnopqrstuvwxyz":
        scored.setdefault(c, -6.0 - (ord(c) - 97) * 0.05)
        scored.setdefault("▁" + c, -7.0 - (ord(c) - 97) * 0.05)
    pieces += sorted(scored.items(), key=lambda kv: -kv[1])
    charsmap = build_charsmap(CHARSMAP_RULES)
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": i, "content": c, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True} for i, c in enumerate(["<pad>", "</s>", "<unk>"])],
        "normalizer": {"type": "Precompiled", "precompiled_charsmap": charsmap},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "WhitespaceSplit"},
            {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True}]},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"Sequence": {"id": "A", "type_id": 0}},
                                      {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                           "pair": [{"Sequence": {"id": "A", "type_id": 0}},
                                    {"SpecialToken": {"id": "</s>", "type_id": 0}},
                                    {"Sequence": {"id": "B", "type_id": 0}},
                                    {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                           "special_tokens": {"</s>": {"id": "</s>", "ids": [1], "tokens": ["</s>"]}}},
        "decoder": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always",
                    "split": True},
        "model": {"type": "Unigram", "unk_id": 2, "vocab": [[p, s] for p, s in pieces],
                  "byte_fallback": False},
    }


def probe():
    chars = [chr(c) for c in range(32, 127)] + list("\t\n▁ĠéÉüßıi̇中文①²ｋ\u0301\u0308")
    vocab = {"[UNK]": 0}
    for c in chars:
        vocab.setdefault(c, len(vocab))
    for c in chars:
        vocab.setdefault("##" + c, len(vocab))
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [{"id": 0, "content": "[UNK]", "single_word": False, "lstrip": False,
                          "rstrip": False, "normalized": False, "special": True}],
        "normalizer": None,
        "pre_tokenizer": None,
        "post_processor": None,
        "decoder": None,
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


if __name__ == "__main__":
    write("clip.json", clip())
    write("llama_bpe.json", llama_bpe())
    write("bert.json", bert())
    write("t5.json", t5())
    write("probe.json", probe())
    write("prefix_bpe.json", wordpiece_style_bpe())
