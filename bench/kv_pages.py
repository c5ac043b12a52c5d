#!/usr/bin/env python3
"""The paged KV cache's append-and-materialize on a 32-layer model against a
numpy gather of the same pages; prints the time ratio of materialising
(numpy / dovra: above 1 means dovra is faster) and the append time per token.

The dovra side is the C++ bench binary `kv_pages`; the numpy side holds the
pages in the pool's own layout, [pages, layers, key/value, heads, page_size,
head_dim], and gathers a sequence's page list into [layers, key/value,
heads, tokens, head_dim] with one fancy-index and one transpose copy.

    cmake -S . -B build/bench -G Ninja -DDOVRA_BUILD_BENCH=ON -DDOVRA_BUILD_PYTHON=OFF
    cmake --build build/bench --target kv_pages
    python bench/kv_pages.py --binary build/bench/bench/kv_pages --tokens 512 2048
"""
import argparse
import subprocess
import time

import numpy as np

LAYERS = 32


def numpy_gather_seconds(tokens, page_size, heads, dim, reps=5):
    pages = (tokens + page_size - 1) // page_size
    pool = np.random.default_rng(0).standard_normal(
        (pages, LAYERS, 2, heads, page_size, dim), dtype=np.float32)
    page_list = np.random.default_rng(1).permutation(pages)
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        gathered = pool[page_list]  # [n, L, 2, H, P, D]
        out = np.ascontiguousarray(gathered.transpose(1, 2, 3, 0, 4, 5)).reshape(
            LAYERS, 2, heads, pages * page_size, dim)[:, :, :, :tokens]
        out = np.ascontiguousarray(out)
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/bench/bench/kv_pages")
    ap.add_argument("--tokens", type=int, nargs="+", default=[512])
    ap.add_argument("--page-size", type=int, default=16)
    ap.add_argument("--heads", type=int, default=8)
    ap.add_argument("--head-dim", type=int, default=128)
    args = ap.parse_args()
    print("kind tokens append_us_per_token materialize_ms numpy_gather_ms ratio(numpy/dovra)")
    for tokens in args.tokens:
        ref = numpy_gather_seconds(tokens, args.page_size, args.heads, args.head_dim)
        run = subprocess.run(
            [args.binary, str(tokens), str(args.page_size), str(args.heads), str(args.head_dim)],
            check=True, capture_output=True, text=True)
        for line in run.stdout.splitlines():
            kind, n, append_s, gather_s, _bytes = line.split()
            append_s, gather_s = float(append_s), float(gather_s)
            print(f"{kind} {n} {append_s / int(n) * 1e6:.2f} {gather_s * 1e3:.2f} "
                  f"{ref * 1e3:.2f} {ref / gather_s:.2f}")


if __name__ == "__main__":
    main()
