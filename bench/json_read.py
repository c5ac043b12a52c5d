#!/usr/bin/env python3
"""Reading a 20 MB tokenizer.json-like file: Python's json.loads against
talvo-json's parse_json into a JsonValue. Prints the time ratio
(json.loads / dovra: above 1 means dovra is faster).

The file mimics a byte-level BPE tokenizer.json: added tokens, the
pre-tokenizer and decoder sections, a vocab object of token -> id and a merges
list of token pairs, tokens in UTF-8 with the usual 'Ġ' and 'Ċ' markers.

    python bench/json_read.py --binary build/bench/bench/json_read
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import tempfile
import time

ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ĠĊ.,'\"\\-_" + "的一是不了人我在有他这中"


def tokenizer_document(target_bytes, seed=7):
    rng = random.Random(seed)
    vocab, merges, seen = {}, [], set()
    doc = {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [{"id": i, "content": f"<|special_{i}|>", "single_word": False, "lstrip": False,
                          "rstrip": False, "normalized": False, "special": True} for i in range(256)],
        "normalizer": None,
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+"},
             "behavior": "Isolated", "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]},
        "post_processor": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": False, "use_regex": True},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": vocab, "merges": merges},
    }
    size = 0
    while size < target_bytes:
        token = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 12)))
        if token in seen:
            continue
        seen.add(token)
        vocab[token] = len(vocab)
        cut = rng.randint(0, len(token))
        merges.append([token[:cut] or "Ġ", token[cut:] or "Ċ"])
        size += 2 * len(token.encode()) + 24
    return json.dumps(doc, ensure_ascii=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True, help="the json_read bench program")
    parser.add_argument("--megabytes", type=float, default=20.0)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()

    text = tokenizer_document(int(args.megabytes * 1e6))
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False, encoding="utf-8") as f:
        f.write(text)
        path = f.name
    try:
        with open(path, "rb") as f:
            raw = f.read()
        times = []
        for _ in range(args.repeats):
            t0 = time.perf_counter()
            json.loads(raw)
            times.append(time.perf_counter() - t0)
        python_best = min(times)
        out = subprocess.run([args.binary, path, str(args.repeats)], check=True, capture_output=True, text=True).stdout
        fields = dict(zip(out.split()[0::2], out.split()[1::2]))
        dovra_best = float(fields["best_s"])
        print(f"file {len(raw) / 1e6:.1f} MB")
        print(f"python json.loads best {python_best * 1e3:.1f} ms (median {statistics.median(times) * 1e3:.1f} ms)")
        print(f"dovra parse_json  best {dovra_best * 1e3:.1f} ms (median {float(fields['median_s']) * 1e3:.1f} ms)")
        print(f"ratio json.loads / dovra = {python_best / dovra_best:.2f}")
    finally:
        os.unlink(path)


if __name__ == "__main__":
    main()
