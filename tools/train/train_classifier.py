#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Trains the demo classifier of the simulated board: which palette colour
# covers most of the picture. A small network on the camera picture scaled to
# 224 x 224 (as the 2-D accelerator scales it), exported to ONNX with one
# 1 x 6 output of logits (the camera's classifier stage turns each into a
# probability with the logistic function). CPU only, seeded.
#
#   nice /usr/bin/python3 tools/train/train_classifier.py --out board/models
import argparse
import os
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F
from PIL import Image

import sim_scenes as sc

SIZE = 224


def conv(cin, cout, stride=1):
    return nn.Sequential(nn.Conv2d(cin, cout, 3, stride, 1, bias=False), nn.BatchNorm2d(cout),
                         nn.ReLU(inplace=True))


class ColourNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(conv(3, 8, 2), conv(8, 16, 2), conv(16, 32, 2), conv(32, 32, 2))
        self.head = nn.Linear(32, sc.CLASSES)

    def forward(self, x):
        return self.head(F.adaptive_avg_pool2d(self.body(x), 1).flatten(1))


def scene(rng):
    """A picture and the palette class that covers most of it."""
    rects = sc.random_scene(rng, 5)
    # Larger rectangles so that one colour clearly leads in most pictures.
    grown = []
    for (x, y, w, h, c) in rects:
        w2, h2 = min(sc.WIDTH - x, w * 2), min(sc.HEIGHT - y, h * 2)
        grown.append((x, y, w2, h2, c))
    area = np.zeros(sc.CLASSES)
    cover = np.full((sc.HEIGHT, sc.WIDTH), -1, np.int8)
    for (x, y, w, h, c) in grown:
        cover[y:y + h, x:x + w] = c
    for c in range(sc.CLASSES):
        area[c] = np.count_nonzero(cover == c)
    img = sc.render(rng, grown)
    small = np.asarray(Image.fromarray(img).resize((SIZE, SIZE), Image.BILINEAR))
    return small, int(np.argmax(area)), area


class Pictures(torch.utils.data.Dataset):
    def __init__(self, seed, count):
        self.seed, self.count = seed, count

    def __len__(self):
        return self.count

    def __getitem__(self, i):
        img, label, _ = scene(np.random.default_rng([self.seed, i]))
        return torch.from_numpy(np.ascontiguousarray(img.transpose(2, 0, 1))), label


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default="board/models")
    ap.add_argument("--seed", type=int, default=28)
    ap.add_argument("--steps", type=int, default=800)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args()
    # Two loader processes render pictures (the slow part), the rest train.
    torch.set_num_threads(max(1, args.threads - 2))
    torch.manual_seed(args.seed)
    net = ColourNet()
    loader = torch.utils.data.DataLoader(Pictures(args.seed, args.steps * args.batch), batch_size=args.batch,
                                         num_workers=2, worker_init_fn=lambda _: torch.set_num_threads(1))
    opt = torch.optim.AdamW(net.parameters(), lr=3e-3, weight_decay=1e-4)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=3e-3, total_steps=args.steps)
    t0 = time.time()
    for step, (imgs, labels) in enumerate(loader):
        logits = net(imgs.float() / 255.0)
        # One probability per class through the logistic function, as the
        # camera reads them: the leading colour 1, the others 0.
        target = F.one_hot(labels, sc.CLASSES).float()
        loss = F.binary_cross_entropy_with_logits(logits, target)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        opt.step()
        sched.step()
        if step % 100 == 0:
            print(f"step {step}/{args.steps} loss {loss.item():.4f} {time.time() - t0:.0f}s", flush=True)
    net.eval()
    held = Pictures(args.seed + 1000, 500)
    right = 0
    with torch.no_grad():
        for i in range(0, len(held), 50):
            batch = [held[j] for j in range(i, i + 50)]
            pred = net(torch.stack([b[0] for b in batch]).float() / 255.0).argmax(1)
            right += sum(int(p) == b[1] for p, b in zip(pred, batch))
    print(f"held-out pictures (seed {args.seed + 1000}, {len(held)}): top-1 accuracy {right / len(held):.3f}",
          flush=True)
    os.makedirs(args.out, exist_ok=True)
    path = os.path.join(args.out, "mobilenet-colours.onnx")
    torch.onnx.export(net, torch.zeros(1, 3, SIZE, SIZE), path, opset_version=11, input_names=["images"],
                      output_names=["logits"], do_constant_folding=True)
    print(f"wrote {path} ({os.path.getsize(path)} bytes)")


if __name__ == "__main__":
    main()
