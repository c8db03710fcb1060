#!/usr/bin/python3
"""CLIP ViT-B/32 of PyTorch's stock modules (random weights): image and text
features at batch 1. Started once; reads requests from standard input:
  "T N"  set T threads (PyTorch's and OpenBLAS's) and answer with the best
         of N runs: "<image ms> <text ms>"
  "rss"  answer with the peak resident memory in MiB
PyTorch's linear layers call the same OpenBLAS as ours, whose pthread pool
torch.set_num_threads does not reach: it is set through OpenBLAS itself, so
"1 thread" is one thread on both sides."""
import ctypes
import resource
import sys
import time

import torch
from torch import nn


class QuickGELU(nn.Module):
    def forward(self, x):
        return x * torch.sigmoid(1.702 * x)


class Layer(nn.Module):
    def __init__(self, w, h, inter):
        super().__init__()
        self.ln1, self.ln2 = nn.LayerNorm(w), nn.LayerNorm(w)
        self.attn = nn.MultiheadAttention(w, h, batch_first=True)
        self.mlp = nn.Sequential(nn.Linear(w, inter), QuickGELU(), nn.Linear(inter, w))

    def forward(self, x, mask=None):
        h = self.ln1(x)
        x = x + self.attn(h, h, h, attn_mask=mask, need_weights=False)[0]
        return x + self.mlp(self.ln2(x))


class Vision(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 768, 32, stride=32, bias=False)
        self.cls = nn.Parameter(torch.randn(768) * 0.5)
        self.pos = nn.Parameter(torch.randn(50, 768) * 0.1)
        self.pre, self.post = nn.LayerNorm(768), nn.LayerNorm(768)
        self.layers = nn.ModuleList(Layer(768, 12, 3072) for _ in range(12))
        self.proj = nn.Linear(768, 512, bias=False)

    def forward(self, px):
        x = self.conv(px).flatten(2).transpose(1, 2)
        x = torch.cat([self.cls.expand(x.shape[0], 1, -1), x], 1) + self.pos
        x = self.pre(x)
        for l in self.layers:
            x = l(x)
        return self.proj(self.post(x[:, 0]))


class Text(nn.Module):
    def __init__(self):
        super().__init__()
        self.tok = nn.Embedding(49408, 512)
        self.pos = nn.Parameter(torch.randn(77, 512) * 0.1)
        self.layers = nn.ModuleList(Layer(512, 8, 2048) for _ in range(12))
        self.ln = nn.LayerNorm(512)
        self.proj = nn.Linear(512, 512, bias=False)

    def forward(self, ids):
        n = ids.shape[1]
        x = self.tok(ids) + self.pos[:n]
        mask = torch.triu(torch.full((n, n), float("-inf")), 1)
        for l in self.layers:
            x = l(x, mask)
        x = self.ln(x)
        return self.proj(x[torch.arange(x.shape[0]), ids.argmax(-1)])


def best(runs, f):
    f()
    t = 1e30
    for _ in range(runs):
        a = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - a)
    return t * 1000


def openblas():
    for name in ("libopenblas.so.0", "libblas.so.3"):
        try:
            lib = ctypes.CDLL(name)
            lib.openblas_set_num_threads.argtypes = [ctypes.c_int]
            return lib
        except (OSError, AttributeError):
            pass
    return None


def main():
    torch.manual_seed(0)
    blas = openblas()
    vision, text = Vision().eval(), Text().eval()
    px = torch.rand(1, 3, 224, 224) * 2 - 1
    ids = torch.tensor([[49406, 320, 1125, 539, 320, 1929, 49407]])  # "a photo of a dog"
    print("ready" if blas else "ready (OpenBLAS threads not settable)", flush=True)
    with torch.inference_mode():
        for line in sys.stdin:
            words = line.split()
            if words == ["rss"]:
                print(f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f}", flush=True)
                continue
            threads, runs = int(words[0]), int(words[1])
            torch.set_num_threads(threads)
            if blas:
                blas.openblas_set_num_threads(threads)
            img = best(runs, lambda: vision(px))
            txt = best(runs, lambda: text(ids))
            print(f"{img:.2f} {txt:.2f}", flush=True)


if __name__ == "__main__":
    main()
