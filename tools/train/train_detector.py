#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Trains the demo detector of the simulated board: a small YOLOv5-style
# network that finds the six palette rectangles of the simulated camera, and
# exports it to ONNX in the form the camera's decoder reads (three outputs,
# strides 8, 16, 32, each 1 x 3*(5+C) x H x W, through the sigmoid, the
# camera's anchor table). CPU only, seeded: the same command gives the same
# model on the same machine.
#
#   nice /usr/bin/python3 tools/train/train_detector.py --out board/models
#
# Prints precision, recall and mAP@0.5 on held-out scenes (another seed)
# decoded as the camera decodes them (int8 outputs, object threshold 0.25,
# overlap 0.45, at most 8 boxes).
import argparse
import math
import os
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

import sim_scenes as sc

STRIDES = (8, 16, 32)
ANCHORS = ((10, 13, 16, 30, 33, 23), (30, 61, 62, 45, 59, 119), (116, 90, 156, 198, 373, 326))
NO = 5 + sc.CLASSES


def conv(cin, cout, stride=1, k=3):
    return nn.Sequential(nn.Conv2d(cin, cout, k, stride, k // 2, bias=False), nn.BatchNorm2d(cout),
                         nn.LeakyReLU(0.1, inplace=True))


class ShapesNet(nn.Module):
    """Backbone of strided 3x3 convolutions, a small top-down path, 1x1 heads."""

    def __init__(self):
        super().__init__()
        self.stem = nn.Sequential(conv(3, 8, 2), conv(8, 16, 2))                  # /4
        self.s8 = nn.Sequential(conv(16, 32, 2), conv(32, 32))                     # /8
        self.s16 = nn.Sequential(conv(32, 64, 2), conv(64, 64))                    # /16
        self.s32 = nn.Sequential(conv(64, 128, 2), conv(128, 128), conv(128, 128))  # /32
        self.lat16 = conv(128, 64, k=1)
        self.lat8 = conv(64, 32, k=1)
        self.mix16 = conv(64, 64)
        self.mix8 = conv(32, 32)
        self.heads = nn.ModuleList([nn.Conv2d(c, 3 * NO, 1) for c in (32, 64, 128)])
        for h, s in zip(self.heads, STRIDES):
            b = h.bias.view(3, NO)
            with torch.no_grad():
                b[:, 4] = math.log(8 / (640 / s) ** 2 / 3)  # few objects per picture
                b[:, 5:] = math.log(0.6 / (sc.CLASSES - 0.99))

    def forward(self, x):
        x = self.s8(self.stem(x))
        p8 = x
        p16 = self.s16(p8)
        p32 = self.s32(p16)
        t16 = self.mix16(p16 + F.interpolate(self.lat16(p32), scale_factor=2.0, mode="nearest"))
        t8 = self.mix8(p8 + F.interpolate(self.lat8(t16), scale_factor=2.0, mode="nearest"))
        return [h(t) for h, t in zip(self.heads, (t8, t16, p32))]


class Exported(nn.Module):
    """What the ONNX file holds: RGB in 0..1, outputs through the sigmoid."""

    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, x):
        return tuple(torch.sigmoid(o) for o in self.net(x))


class Scenes(torch.utils.data.Dataset):
    def __init__(self, seed, count, augment=True, max_rects=8):
        self.seed, self.count, self.augment, self.max_rects = seed, count, augment, max_rects

    def __len__(self):
        return self.count

    def __getitem__(self, i):
        rng = np.random.default_rng([self.seed, i])
        rects = sc.random_scene(rng, self.max_rects)
        img = sc.render(rng, rects, self.augment)
        t = torch.from_numpy(np.ascontiguousarray(img.transpose(2, 0, 1)))
        boxes = torch.tensor([[c, x + w / 2, y + h / 2, w, h] for (x, y, w, h, c) in rects], dtype=torch.float32)
        return t, boxes


def collate(batch):
    imgs = torch.stack([b[0] for b in batch])
    targets = []
    for i, (_, boxes) in enumerate(batch):
        targets.append(torch.cat([torch.full((boxes.shape[0], 1), float(i)), boxes], 1))
    return imgs, torch.cat(targets, 0)


def box_iou_cxcywh(a, b, eps=1e-7):
    ax0, ay0, ax1, ay1 = a[:, 0] - a[:, 2] / 2, a[:, 1] - a[:, 3] / 2, a[:, 0] + a[:, 2] / 2, a[:, 1] + a[:, 3] / 2
    bx0, by0, bx1, by1 = b[:, 0] - b[:, 2] / 2, b[:, 1] - b[:, 3] / 2, b[:, 0] + b[:, 2] / 2, b[:, 1] + b[:, 3] / 2
    iw = (torch.min(ax1, bx1) - torch.max(ax0, bx0)).clamp(0)
    ih = (torch.min(ay1, by1) - torch.max(ay0, by0)).clamp(0)
    inter = iw * ih
    union = a[:, 2] * a[:, 3] + b[:, 2] * b[:, 3] - inter + eps
    iou = inter / union
    cw = torch.max(ax1, bx1) - torch.min(ax0, bx0)
    ch = torch.max(ay1, by1) - torch.min(ay0, by0)
    hull = cw * ch + eps
    return iou, iou - (hull - union) / hull


def yolo_loss(outs, targets):
    """YOLOv5's assignment (anchor ratio < 4, the centre cell and its two
    nearest neighbours), GIoU box loss, IoU-valued objectness, BCE classes."""
    dev = outs[0].device
    lbox = torch.zeros((), device=dev)
    lobj = torch.zeros((), device=dev)
    lcls = torch.zeros((), device=dev)
    balance = (4.0, 1.0, 0.4)
    offsets = torch.tensor([[0, 0], [1, 0], [0, 1], [-1, 0], [0, -1]], dtype=torch.float32, device=dev)
    for k, o in enumerate(outs):
        bsz, _, gh, gw = o.shape
        s = STRIDES[k]
        p = o.view(bsz, 3, NO, gh, gw).permute(0, 1, 3, 4, 2)  # b, a, y, x, ch
        tobj = torch.zeros(p.shape[:4], device=dev)
        anchors = torch.tensor(ANCHORS[k], dtype=torch.float32, device=dev).view(3, 2)
        if targets.shape[0]:
            nt = targets.shape[0]
            t = targets.unsqueeze(0).repeat(3, 1, 1)  # a, n, 6
            ai = torch.arange(3, device=dev).view(3, 1).repeat(1, nt)
            r = t[..., 4:6] / anchors[:, None, :]
            keep = torch.max(r, 1 / r).max(2)[0] < 4.0
            t, ai = t[keep], ai[keep]
            g = t[:, 2:4] / s
            gi = g - g.floor()
            near = [torch.ones_like(gi[:, 0], dtype=torch.bool), (gi[:, 0] < 0.5) & (g[:, 0] > 1),
                    (gi[:, 1] < 0.5) & (g[:, 1] > 1), (gi[:, 0] > 0.5) & (g[:, 0] < gw - 1),
                    (gi[:, 1] > 0.5) & (g[:, 1] < gh - 1)]
            ts, ais, cells = [], [], []
            for j, m in enumerate(near):
                ts.append(t[m])
                ais.append(ai[m])
                cells.append((g[m] + offsets[j]).floor())
            t, ai, cell = torch.cat(ts), torch.cat(ais), torch.cat(cells)
            cx = cell[:, 0].clamp(0, gw - 1).long()
            cy = cell[:, 1].clamp(0, gh - 1).long()
            b = t[:, 0].long()
            ps = p[b, ai, cy, cx]
            pxy = (ps[:, :2].sigmoid() * 2 - 0.5 + torch.stack([cx, cy], 1).float()) * s
            pwh = (ps[:, 2:4].sigmoid() * 2) ** 2 * anchors[ai]
            iou, giou = box_iou_cxcywh(torch.cat([pxy, pwh], 1), t[:, 2:6])
            lbox = lbox + (1.0 - giou).mean()
            tobj[b, ai, cy, cx] = iou.detach().clamp(0).type(tobj.dtype)
            tc = torch.zeros_like(ps[:, 5:])
            tc[torch.arange(tc.shape[0]), t[:, 1].long()] = 1.0
            lcls = lcls + F.binary_cross_entropy_with_logits(ps[:, 5:], tc)
        lobj = lobj + F.binary_cross_entropy_with_logits(p[..., 4], tobj) * balance[k]
    return 0.05 * lbox + 1.0 * lobj + 0.25 * lcls, (lbox.item(), lobj.item(), lcls.item())


# --- decoding as the camera does it ----------------------------------------------------------

def quantise(v):
    # scale 1/255, zero point -128: the simulated NPU's output quantisation.
    return np.clip(np.rint(v * 255.0) - 128, -128, 127).astype(np.int8)


def decode(outs, width=640, height=480):
    """Boxes (class, score, left, top, right, bottom) from sigmoid outputs."""
    scale, zp = 1.0 / 255.0, -128
    thr = int(0.25 / scale + zp)
    boxes, probs, classes = [], [], []
    for k, o in enumerate(outs):
        q = quantise(o)
        s = STRIDES[k]
        gw, gh = width // s, height // s
        q = q.reshape(3, NO, gh, gw)
        for a in range(3):
            obj = q[a, 4]
            ys, xs = np.nonzero(obj >= thr)
            for i, j in zip(ys, xs):
                cls = q[a, 5:, i, j]
                c = int(np.argmax(cls))
                o_ = (float(obj[i, j]) - zp) * scale
                cs = (float(cls[c]) - zp) * scale
                pr = o_ * cs
                if pr <= 0.25:
                    continue
                tx, ty, tw, th = [(float(q[a, ch, i, j]) - zp) * scale for ch in range(4)]
                aw, ah = ANCHORS[k][2 * a], ANCHORS[k][2 * a + 1]
                w = aw * (2 * tw) ** 2
                h = ah * (2 * th) ** 2
                cx = (j + 2 * tx - 0.5) * s
                cy = (i + 2 * ty - 0.5) * s
                boxes.append((cx - w / 2, cy - h / 2, w, h))
                probs.append(pr)
                classes.append(c)
    order = sorted(range(len(probs)), key=lambda n: -probs[n])
    alive = [True] * len(order)
    for p_, n in enumerate(order):
        if not alive[p_]:
            continue
        for q_ in range(p_ + 1, len(order)):
            m = order[q_]
            if not alive[q_] or classes[m] != classes[n]:
                continue
            if overlap(boxes[n], boxes[m]) > 0.45:
                alive[q_] = False

    def clamp(v, lim):
        return 0 if v <= 0 else int(min(v, lim - 1))

    res = []
    for p_, n in enumerate(order):
        if alive[p_] and len(res) < 8:
            x, y, w, h = boxes[n]
            res.append((classes[n], probs[n], clamp(x, width), clamp(y, height), clamp(x + w, width),
                        clamp(y + h, height)))
    return res


def overlap(a, b):
    ax1, ay1, bx1, by1 = a[0] + a[2], a[1] + a[3], b[0] + b[2], b[1] + b[3]
    iw = max(0.0, min(ax1, bx1) - max(a[0], b[0]) + 1)
    ih = max(0.0, min(ay1, by1) - max(a[1], b[1]) + 1)
    inter = iw * ih
    union = (a[2] + 1) * (a[3] + 1) + (b[2] + 1) * (b[3] + 1) - inter
    return 0.0 if union <= 0 else inter / union


def iou_edges(d, g):
    """IoU of a found box (inclusive edges) and a scene rectangle."""
    l, t, r, b = d
    x, y, w, h = g
    iw = max(0, min(r + 1, x + w) - max(l, x))
    ih = max(0, min(b + 1, y + h) - max(t, y))
    inter = iw * ih
    return inter / ((r - l + 1) * (b - t + 1) + w * h - inter)


def evaluate(net, seed, count, batch=8):
    """Precision and recall at the camera's threshold, mAP@0.5 (all points)."""
    net.eval()
    ds = Scenes(seed, count)
    dets = {c: [] for c in range(sc.CLASSES)}
    npos = {c: 0 for c in range(sc.CLASSES)}
    tp_all = fp_all = 0
    with torch.no_grad():
        for start in range(0, count, batch):
            items = [ds[i] for i in range(start, min(count, start + batch))]
            imgs = torch.stack([it[0] for it in items]).float() / 255.0
            outs = [torch.sigmoid(o).numpy() for o in net(imgs)]
            for n, (_, boxes) in enumerate(items):
                gts = [(int(b[0]), (b[1] - b[3] / 2).item(), (b[2] - b[4] / 2).item(), b[3].item(), b[4].item())
                       for b in boxes]
                for g in gts:
                    npos[g[0]] += 1
                found = decode([o[n] for o in outs])
                used = [False] * len(gts)
                for (c, pr, l, t, r, b) in found:
                    best, bi = 0.0, -1
                    for gi, g in enumerate(gts):
                        if g[0] == c and not used[gi]:
                            v = iou_edges((l, t, r, b), g[1:])
                            if v > best:
                                best, bi = v, gi
                    hit = best >= 0.5
                    if hit:
                        used[bi] = True
                    dets[c].append((pr, hit))
                    tp_all += hit
                    fp_all += not hit
    aps = []
    for c in range(sc.CLASSES):
        d = sorted(dets[c], key=lambda e: -e[0])
        tp = np.cumsum([h for _, h in d]) if d else np.zeros(0)
        fp = np.cumsum([not h for _, h in d]) if d else np.zeros(0)
        rec = tp / max(npos[c], 1)
        prec = tp / np.maximum(tp + fp, 1e-9)
        mrec = np.concatenate([[0.0], rec, [1.0]])
        mpre = np.concatenate([[1.0], prec, [0.0]])
        for i in range(len(mpre) - 2, -1, -1):
            mpre[i] = max(mpre[i], mpre[i + 1])
        idx = np.nonzero(mrec[1:] != mrec[:-1])[0]
        aps.append(float(np.sum((mrec[idx + 1] - mrec[idx]) * mpre[idx + 1])))
    total = sum(npos.values())
    precision = tp_all / max(tp_all + fp_all, 1)
    recall = tp_all / max(total, 1)
    net.train()
    return precision, recall, float(np.mean(aps)), aps


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default="board/models")
    ap.add_argument("--seed", type=int, default=27)
    ap.add_argument("--steps", type=int, default=3000)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--eval-scenes", type=int, default=300)
    ap.add_argument("--checkpoint", default="")
    args = ap.parse_args()

    # One loader process renders pictures while the main one trains: the
    # threads of both stay within --threads.
    torch.set_num_threads(max(1, args.threads - 1))
    torch.manual_seed(args.seed)
    np.random.seed(args.seed)
    net = ShapesNet()
    train = Scenes(args.seed, args.steps * args.batch)
    loader = torch.utils.data.DataLoader(train, batch_size=args.batch, shuffle=False, num_workers=1,
                                         collate_fn=collate, worker_init_fn=lambda _: torch.set_num_threads(1))
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=5e-4)
    warm = 200
    sched = torch.optim.lr_scheduler.LambdaLR(
        opt, lambda s: min(1.0, (s + 1) / warm) * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * s / args.steps))))
    t0 = time.time()
    for step, (imgs, targets) in enumerate(loader):
        outs = net(imgs.float() / 255.0)
        loss, parts = yolo_loss(outs, targets)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 10.0)
        opt.step()
        sched.step()
        if step % 50 == 0:
            print(f"step {step}/{args.steps} loss {loss.item():.4f} box {parts[0]:.3f} obj {parts[1]:.4f} "
                  f"cls {parts[2]:.4f} {time.time() - t0:.0f}s", flush=True)
        if args.checkpoint and step % 500 == 499:
            torch.save(net.state_dict(), args.checkpoint)
    if args.checkpoint:
        torch.save(net.state_dict(), args.checkpoint)
    print(f"trained {args.steps} steps in {time.time() - t0:.0f}s", flush=True)

    held_out = args.seed + 1000
    precision, recall, m_ap, aps = evaluate(net, held_out, args.eval_scenes)
    print(f"held-out scenes (seed {held_out}, {args.eval_scenes}): precision {precision:.3f} recall {recall:.3f} "
          f"mAP@0.5 {m_ap:.3f} per class " + " ".join(f"{a:.3f}" for a in aps), flush=True)

    os.makedirs(args.out, exist_ok=True)
    net.eval()
    path = os.path.join(args.out, "yolov5-shapes.onnx")
    torch.onnx.export(Exported(net), torch.zeros(1, 3, 480, 640), path, opset_version=11,
                      input_names=["images"], output_names=["stride8", "stride16", "stride32"],
                      do_constant_folding=True)
    # The labels of the palette classes (the same list as the simulated models').
    with open(os.path.join(args.out, "labels.txt"), "w") as f:
        for p in sc.PALETTE:
            f.write(p[3] + "\n")
    print(f"wrote {path} ({os.path.getsize(path)} bytes)")


if __name__ == "__main__":
    main()
