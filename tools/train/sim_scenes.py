# SPDX-License-Identifier: MIT
# Pictures of the simulated camera for training and checking the demo
# detector: random scenes of palette-coloured rectangles, drawn as the
# simulated board draws them (palette of platform/sim/sim_palette.cpp, the
# 640 x 480 sensor picture, NV12 BT.601 limited range with 2 x 2 chroma,
# back to packed RGB as the 2-D accelerator gives the NPU), with the
# backgrounds, noise and JPEG artefacts a real picture source adds.
import io

import numpy as np
from PIL import Image

WIDTH, HEIGHT = 640, 480

# Same order and values as platform/sim/sim_palette.cpp.
PALETTE = [
    (220, 30, 30, "red"),
    (30, 200, 40, "green"),
    (40, 60, 220, "blue"),
    (230, 220, 40, "yellow"),
    (210, 40, 210, "magenta"),
    (40, 210, 220, "cyan"),
]
CLASSES = len(PALETTE)


def nv12_round_trip(rgb):
    """RGB -> NV12 (BT.601 limited, chroma averaged over 2 x 2) -> RGB."""
    f = rgb.astype(np.float32)
    r, g, b = f[..., 0], f[..., 1], f[..., 2]
    y = 16.0 + (65.738 * r + 129.057 * g + 25.064 * b) / 256.0
    sub = f.reshape(HEIGHT // 2, 2, WIDTH // 2, 2, 3).mean(axis=(1, 3))
    sr, sg, sb = sub[..., 0], sub[..., 1], sub[..., 2]
    u = 128.0 + (-37.945 * sr - 74.494 * sg + 112.439 * sb) / 256.0
    v = 128.0 + (112.439 * sr - 94.154 * sg - 18.285 * sb) / 256.0
    y = np.clip(np.rint(y), 16, 235)
    u = np.clip(np.rint(u), 16, 240).repeat(2, 0).repeat(2, 1)
    v = np.clip(np.rint(v), 16, 240).repeat(2, 0).repeat(2, 1)
    yy = 1.164 * (y - 16.0)
    out = np.stack([yy + 1.596 * (v - 128.0), yy - 0.391 * (u - 128.0) - 0.813 * (v - 128.0),
                    yy + 2.018 * (u - 128.0)], axis=-1)
    return np.clip(np.rint(out), 0, 255).astype(np.uint8)


def _background(rng):
    """A plain, graded or textured background of low saturation."""
    kind = rng.random()
    base = rng.integers(20, 236)
    tint = rng.integers(-25, 26, size=3)
    col = np.clip(base + tint, 0, 255).astype(np.float32)
    if kind < 0.45:
        img = np.broadcast_to(col, (HEIGHT, WIDTH, 3)).copy()
    elif kind < 0.75:
        col2 = np.clip(rng.integers(20, 236) + rng.integers(-25, 26, size=3), 0, 255).astype(np.float32)
        t = np.linspace(0.0, 1.0, WIDTH if rng.random() < 0.5 else HEIGHT, dtype=np.float32)
        if t.size == WIDTH:
            t = t[None, :, None]
        else:
            t = t[:, None, None]
        img = np.broadcast_to(col * (1 - t) + col2 * t, (HEIGHT, WIDTH, 3)).copy()
    else:
        # Coarse grey texture: a small random grid scaled up smoothly.
        gw, gh = int(rng.integers(4, 17)), int(rng.integers(3, 13))
        grid = rng.integers(0, 256, size=(gh, gw)).astype(np.uint8)
        tex = np.asarray(Image.fromarray(grid).resize((WIDTH, HEIGHT), Image.BILINEAR), np.float32)
        amp = rng.uniform(0.2, 0.6)
        img = (col[None, None, :] * (1 - amp) + tex[..., None] * amp)
        img = np.broadcast_to(img, (HEIGHT, WIDTH, 3)).copy()
    return img


def _overlap_ok(r, placed):
    x, y, w, h, c = r
    for (px, py, pw, ph, pc) in placed:
        ix = max(0, min(x + w, px + pw) - max(x, px))
        iy = max(0, min(y + h, py + ph) - max(y, py))
        inter = ix * iy
        if pc == c:
            # Same colour must not touch, or two rectangles read as one.
            if min(x + w, px + pw) + 2 > max(x, px) and min(y + h, py + ph) + 2 > max(y, py):
                return False
        elif inter > 0.3 * min(w * h, pw * ph):
            return False
    return True


def random_scene(rng, max_rects=8):
    """Rectangles (x, y, w, h, class) that lie inside the picture."""
    n = int(rng.integers(1, max_rects + 1))
    placed = []
    for _ in range(n * 20):
        if len(placed) == n:
            break
        w = int(np.exp(rng.uniform(np.log(14), np.log(300))))
        h = int(np.clip(w * np.exp(rng.uniform(-0.9, 0.9)), 12, 300))
        w, h = min(w, WIDTH), min(h, HEIGHT)
        x = int(rng.integers(0, WIDTH - w + 1))
        y = int(rng.integers(0, HEIGHT - h + 1))
        r = (x, y, w, h, int(rng.integers(0, CLASSES)))
        if _overlap_ok(r, placed):
            placed.append(r)
    return placed


def render(rng, rects, augment=True):
    """The RGB picture the NPU sees for the scene."""
    img = _background(rng) if augment else np.full((HEIGHT, WIDTH, 3), 128.0, np.float32)
    for (x, y, w, h, c) in rects:
        col = np.array(PALETTE[c][:3], np.float32)
        if augment:
            # A real camera sees the palette a little off: light, white balance.
            col = np.clip(col * rng.uniform(0.85, 1.1) + rng.integers(-12, 13, size=3), 0, 255)
        img[y:y + h, x:x + w] = col
    if augment and rng.random() < 0.7:
        img += rng.normal(0.0, rng.uniform(1.0, 8.0), size=img.shape).astype(np.float32)
    img = np.clip(np.rint(img), 0, 255).astype(np.uint8)
    if augment and rng.random() < 0.5:
        buf = io.BytesIO()
        Image.fromarray(img).save(buf, format="JPEG", quality=int(rng.integers(40, 95)))
        img = np.asarray(Image.open(io.BytesIO(buf.getvalue())).convert("RGB"))
    return nv12_round_trip(img)
