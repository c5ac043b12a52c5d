"""A plain numpy GroupQueryAttention (com.microsoft) for the attention tests.

It follows the operator's definition step by step in float64 (rotation in
float32, as the kernel does), so it is an oracle for what onnxruntime does not
cover: key and value sequences shorter than the query's, NaN logits, and the
present cache rows beyond each batch row's total.
"""
import numpy as np


def split_heads(x, heads):
    """[B, S, H*D] -> [B, H, S, D]."""
    b, s, hidden = x.shape
    d = hidden // heads
    return x.reshape(b, s, heads, d).transpose(0, 2, 1, 3)


def rotate(x, cos, sin, positions, interleaved):
    """Rotates [B, H, S, D] in float32 on its first 2 * half values."""
    x = x.astype(np.float32).copy()
    half = cos.shape[1]
    c = cos[positions].astype(np.float32)[:, None, :, :]  # [B, 1, S, half]
    s = sin[positions].astype(np.float32)[:, None, :, :]
    if interleaved:
        a, b = x[..., 0:2 * half:2].copy(), x[..., 1:2 * half:2].copy()
    else:
        a, b = x[..., :half].copy(), x[..., half:2 * half].copy()
    ra, rb = a * c - b * s, a * s + b * c
    if interleaved:
        x[..., 0:2 * half:2], x[..., 1:2 * half:2] = ra, rb
    else:
        x[..., :half], x[..., half:2 * half] = ra, rb
    return x


def gqa(query, key, value, past_key, past_value, seqlens_k, total, *, num_heads, kv_num_heads,
        scale=None, softcap=0.0, local_window_size=-1, do_rotary=False, interleaved=False,
        cos=None, sin=None, position_ids=None, head_sink=None):
    """Returns (output [B, S, N*D], present_key, present_value) in float64."""
    n, nk = num_heads, kv_num_heads
    query = np.asarray(query, np.float32)
    if key is None:
        b_, s_, hidden = query.shape
        d = hidden // (n + 2 * nk)
        q = split_heads(query[..., :n * d], n)
        k = split_heads(query[..., n * d:(n + nk) * d], nk)
        v = split_heads(query[..., (n + nk) * d:], nk)
    else:
        q, k, v = split_heads(query, n), split_heads(np.asarray(key, np.float32), nk), \
            split_heads(np.asarray(value, np.float32), nk)
    batch, _, s, d = q.shape
    skv = k.shape[2]
    totals = np.asarray(seqlens_k, np.int64).reshape(-1) + 1
    if do_rotary:
        if position_ids is not None:
            qpos = np.asarray(position_ids, np.int64).reshape(batch, s)
            kpos = qpos if skv == s else np.stack([t - skv + np.arange(skv) for t in totals])
        else:
            qpos = np.stack([t - s + np.arange(s) for t in totals])
            kpos = np.stack([t - skv + np.arange(skv) for t in totals])
        q = rotate(q, cos, sin, qpos, interleaved)
        k = rotate(k, cos, sin, kpos, interleaved)
    p = 0 if past_key is None else past_key.shape[2]
    t = max(p, int(total)) if past_key is not None else int(total)
    pk = np.zeros((batch, nk, t, d))
    pv = np.zeros((batch, nk, t, d))
    for b in range(batch):
        past_len = totals[b] - skv
        if past_len:
            pk[b, :, :past_len] = past_key[b, :, :past_len]
            pv[b, :, :past_len] = past_value[b, :, :past_len]
        pk[b, :, past_len:totals[b]] = k[b]
        pv[b, :, past_len:totals[b]] = v[b]
    sc = scale if scale else 1.0 / np.sqrt(np.float32(d))
    out = np.zeros((batch, n, s, d))
    g = n // nk
    for b in range(batch):
        for h in range(n):
            for i in range(s):
                pos = totals[b] - s + i
                start = pos + 1 - local_window_size if 1 <= local_window_size <= pos + 1 else 0
                keys = pk[b, h // g, start:pos + 1]
                x = keys @ q[b, h, i].astype(np.float64) * sc
                if softcap:
                    x = np.tanh(x / softcap) * softcap
                logits = x if head_sink is None else np.append(x, head_sink[h])
                m = np.nanmax(logits)
                e = np.exp(logits - m)
                w = e / e.sum()
                out[b, h, i] = w[:len(x)] @ pv[b, h // g, start:pos + 1]
    return out.transpose(0, 2, 1, 3).reshape(batch, s, n * d), pk, pv
