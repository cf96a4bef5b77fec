// SPDX-License-Identifier: MIT
// The admin page in a real browser (headless Chromium) against the simulated
// board: log in with Digest, upload a model package with its progress bar,
// start the program, see the live view with its labelled boxes, the phone
// layout, a model that fails to load, firmware images that are refused, and
// the board powered off and on again under the open page; set the MQTT
// broker and see why the board is not connected; and a page of another
// site, in the same logged-in browser, cannot erase or start it. The page's
// states: which model runs next (a package makes its model the one that
// runs), no stale status or picture, the pinned banner, labels legible and
// apart at 360 px, and what a clean leaves.
// Started by run.sh, which gives the board through the environment.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const http = require('node:http');
const { chromium } = require('playwright-core');

const BASE = process.env.SIMBOARD_URL;
const ROOT = process.env.SIMBOARD_ROOT;
const ARTIFACTS = process.env.ARTIFACT_DIR;
const WORK = process.env.WORK_DIR;
const MODELS = process.env.MODELS_DIR;
const SLOW = Math.max(1, Number(process.env.VISIOND_TEST_SLOWDOWN || 1));
const T = (ms) => ms * SLOW;
// The board's own secret (its default password), as simboard made it for the root.
const CREDENTIALS = { username: 'brenvoli', password: fs.readFileSync(path.join(ROOT, 'board-secret'), 'utf8').trim() };

// The page's parts (board/rootfs/oem/usr/share/admin/index.html).
const SEL = {
  version: '#version',
  banner: '#board-banner',
  packageInput: '#package-file',
  uploadButton: '#package-upload',
  progress: '#package-progress',
  packageMessage: '#package-message',
  modelFilesInput: '#model-files-input',
  modelFilesUpload: '#model-files-upload',
  modelFilesMessage: '#model-files-message',
  startButton: '#program-start',
  stopButton: '#program-stop',
  status: '#program-status',
  programState: '#program-state',
  programMessage: '#program-message',
  preview: '#preview',
  overlay: '#overlay',
  fps: '#live-fps',
  frame: '#live-frame',
  detections: '#detections',
  rawResult: '#raw-result',
  result: '#result',
  firmwareInput: '#firmware-input',
  firmwareUpload: '#firmware-upload',
  firmwareWrite: '#firmware-write',
  firmwareList: '#firmware-list',
  firmwareMessage: '#firmware-message',
};

// The still scene run.sh gives the camera (class, left, top, right, bottom).
const SCENE = [[0, 80, 60, 239, 179], [2, 360, 240, 559, 389]];
// The page's box colours of classes 0 and 2.
const CLASS_RGB = { 0: [255, 59, 48], 2: [10, 132, 255] };

// A result document whose detections are the scene's rectangles (3 pixels).
function showsScene(text) {
  let doc;
  try { doc = JSON.parse(text); } catch (e) { return false; }
  if (!Array.isArray(doc) || doc.length !== SCENE.length) return false;
  return SCENE.every(([cls, ...box]) => doc.some((d) => Array.isArray(d) && d[1] === cls &&
    box.every((v, i) => Math.abs(d[i + 2] - v) <= 3)));
}

let browser, context, page;
let ownBoard = null;  // the simboard this test powered on, if any

// A model package as a user makes one: a tar of the detector and its labels.
// The model is padded with blanks (still the same JSON, and within the
// simulated NPU's 1 MiB bound for a model) so the upload takes several
// segments and the progress bar has something to show.
function makePackage() {
  const dir = path.join(WORK, 'package');
  fs.mkdirSync(dir, { recursive: true });
  const model = fs.readFileSync(path.join(MODELS, 'yolov5.rknn'), 'utf8') + ' '.repeat(900 * 1024);
  fs.writeFileSync(path.join(dir, 'yolov5.rknn'), model);
  fs.copyFileSync(path.join(MODELS, 'labels.txt'), path.join(dir, 'labels.txt'));
  const tar = path.join(WORK, 'detector.tar');
  execFileSync('tar', ['-cf', tar, '-C', dir, 'yolov5.rknn', 'labels.txt']);
  return { tar, model, labels: fs.readFileSync(path.join(dir, 'labels.txt'), 'utf8') };
}

function labels() {
  return fs.readFileSync(path.join(MODELS, 'labels.txt'), 'utf8').split('\n').filter((l) => l);
}

async function api(route) {
  const r = await fetch(`${BASE}${route}`);
  return r.text();
}

// Whether the board serves /api/stream (motion JPEG); only the reply's head
// is read.
async function boardOffersStream() {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), T(5000));
  try {
    const r = await fetch(`${BASE}/api/stream`, { signal: ctl.signal });
    return r.ok && (r.headers.get('content-type') || '').startsWith('multipart/x-mixed-replace');
  } catch (e) {
    return false;
  } finally {
    clearTimeout(timer);
    ctl.abort();
  }
}

// Picks up every text the page draws on a canvas, before its script runs.
function recordCanvasText() {
  window.canvasTexts = [];
  const fill = CanvasRenderingContext2D.prototype.fillText;
  CanvasRenderingContext2D.prototype.fillText = function (text, ...rest) {
    window.canvasTexts.push(String(text));
    if (window.canvasTexts.length > 200) window.canvasTexts.shift();
    return fill.call(this, text, ...rest);
  };
}

// Records where the page draws each box label (canvas pixels) and at which
// size on the screen, before its script runs.
function recordCanvasLabels() {
  window.canvasLabels = [];
  const fill = CanvasRenderingContext2D.prototype.fillText;
  CanvasRenderingContext2D.prototype.fillText = function (text, x, y, ...rest) {
    const c = this.canvas;
    window.canvasLabels.push({ text: String(text), x, y, w: this.measureText(text).width,
      px: parseFloat(/(\d+(\.\d+)?)px/.exec(this.font)[1]), canvasW: c.width, canvasH: c.height,
      shownW: c.clientWidth });
    if (window.canvasLabels.length > 200) window.canvasLabels.shift();
    return fill.call(this, text, x, y, ...rest);
  };
}

// The labels of the last drawing of n boxes, as screen-sized rectangles.
function lastLabels(p, n) {
  return p.evaluate((n) => window.canvasLabels.slice(-n), n);
}

function overlap(a, b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.px && b.y < a.y + a.px;
}

before(async () => {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM, headless: true, args });
  context = await browser.newContext({ httpCredentials: CREDENTIALS, viewport: { width: 1280, height: 1000 } });
  await context.addInitScript(recordCanvasText);
  await context.addInitScript(recordCanvasLabels);
  page = await context.newPage();
  page.setDefaultTimeout(T(20000));
});

after(async () => {
  if (page) await page.screenshot({ path: path.join(ARTIFACTS, 'admin-page.png'), fullPage: true }).catch(() => {});
  if (browser) await browser.close();
  if (ownBoard) await powerOff(ownBoard.pid);
});

const textOf = (sel) => page.$eval(sel, (el) => el.textContent);
const waitText = (sel, pred, timeout) => page.waitForFunction(
  ({ sel, src }) => new Function('t', 'return ' + src)(document.querySelector(sel).textContent),
  { sel, src: pred }, { timeout: timeout || T(20000) });

test('the admin page logs in with Digest and shows the board', async () => {
  const resp = await page.goto(`${BASE}/admin/index.html`);
  assert.equal(resp.status(), 200);
  // The page's guarded requests went through the Digest login.
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === 'n1.1.3', SEL.version);
  await page.waitForFunction((sel) => document.querySelector(sel).textContent.startsWith('0'), SEL.status);
  assert.equal(await page.$eval(SEL.banner, (el) => el.hidden), true);
});

test('"/" leads to the admin page; with no model and no program the page says so plainly', async () => {
  const other = await context.newPage();
  try {
    const resp = await other.goto(`${BASE}/`);
    assert.equal(resp.status(), 200);
    assert.equal(new URL(other.url()).pathname, '/admin/index.html');
  } finally {
    await other.close();
  }
  await waitText('#model-next', "t === 'No model on the board: upload a model package.'");
  // A stopped program: no picture source, so no broken-picture icon, and a plain placeholder.
  await waitText('#live-state', "t.startsWith('no picture')");
  const view = await page.$eval(SEL.preview, (img) => ({
    src: img.getAttribute('src'), visibility: getComputedStyle(img).visibility,
    placeholder: getComputedStyle(img.parentElement, '::after').content,
  }));
  assert.equal(view.src, null);
  assert.equal(view.visibility, 'hidden');
  assert.match(view.placeholder, /program is not running/);
});

test('a model package uploads with a progress bar that only rises', async () => {
  const pkg = makePackage();
  const seen = [];
  await page.exposeFunction('recordProgress', (v) => seen.push(v));
  await page.evaluate((sel) => {
    const bar = document.querySelector(sel);
    const watch = () => window.recordProgress(bar.max ? bar.value / bar.max : 0);
    new MutationObserver(watch).observe(bar, { attributes: true });
    setInterval(watch, 5);
  }, SEL.progress);
  await page.setInputFiles(SEL.packageInput, pkg.tar);
  await page.click(SEL.uploadButton);
  await page.waitForFunction((sel) => document.querySelector(sel).textContent.startsWith('Uploaded'),
    SEL.packageMessage, { timeout: T(60000) });
  await page.waitForTimeout(50);  // the last observations
  assert.equal(await page.$eval(SEL.progress, (bar) => bar.value / bar.max), 1);
  assert.ok(seen.some((v) => v > 0 && v < 1), `the bar moved through the upload: ${seen.slice(0, 20)}`);
  for (let i = 1; i < seen.length; i++) assert.ok(seen[i] >= seen[i - 1], `the bar went back at ${i}: ${seen}`);
  assert.equal(seen[seen.length - 1], 1);
  // Every segment counted once, when its reply is in: the bar rises by at
  // most one segment at a time (a lost count shows as a larger jump later).
  const total = pkg.model.length + pkg.labels.length;
  const steps = [...new Set(seen)];
  for (let i = 1; i < steps.length; i++) {
    assert.ok((steps[i] - steps[i - 1]) * total <= 256 * 1024 + 1,
      `step ${i} is more than one segment: ${steps.map((v) => Math.round(v * total))}`);
  }
  const model = path.join(ROOT, 'userdata/model/yolov5.rknn');
  const labelFile = path.join(ROOT, 'userdata/model/labels.txt');
  assert.equal(fs.readFileSync(model, 'utf8'), pkg.model);
  assert.equal(fs.readFileSync(labelFile, 'utf8'), pkg.labels);
  await waitText('#model-next', "t === 'The next start runs the detector (yolov5.rknn).'");
});

// The canvas pixel at (x, y) of the overlay, as [r, g, b, a].
function overlayPixels(points) {
  return page.$eval(SEL.overlay, (c, pts) => {
    const g = c.getContext('2d');
    return pts.map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data));
  }, points);
}

// In the label strip above a box: how many pixels have the box's colour
// and how many are dark (the text).
function labelStrip(box) {
  const [l, t] = box;
  return page.$eval(SEL.overlay, (c, { l, t }) => {
    const d = c.getContext('2d').getImageData(l, t - 20, 60, 18).data;
    let coloured = 0, dark = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i + 3] < 250) continue;
      if (d[i] < 60 && d[i + 1] < 60 && d[i + 2] < 60) dark++;
      else coloured++;
    }
    return { coloured, dark };
  }, { l, t });
}

const near = (px, rgb) => px[3] === 255 && rgb.every((v, i) => Math.abs(px[i] - v) <= 3);

test('starting the program shows the live view with labelled boxes', async () => {
  await page.click(SEL.startButton);
  await page.waitForFunction((sel) => document.querySelector(sel).textContent.startsWith('1'), SEL.status);
  await waitText(SEL.programMessage, "t.startsWith('Started')", T(30000));
  // The picture: a decoded 640 x 480 picture from the board.
  await page.waitForFunction((sel) => document.querySelector(sel).naturalWidth === 640 &&
    document.querySelector(sel).naturalHeight === 480, SEL.preview, { timeout: T(30000) });

  // The video: the stream when the board has one, else single pictures.
  const source = (await boardOffersStream()) ? 'stream' : 'pictures';
  await waitText('#live-source', `t === '${source}'`);

  // The boxes of /api/result, drawn where the detections are.
  let doc;
  for (const until = Date.now() + T(30000); Date.now() < until;) {
    doc = JSON.parse(await api('/api/result'));
    if (doc.detections && doc.detections.length === SCENE.length) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(doc.detections.length, SCENE.length, JSON.stringify(doc));
  const names = labels();
  await page.waitForFunction((n) => document.querySelector('#detections').children.length === n, SCENE.length);
  // The page draws the boxes of the result it fetched last, on its own
  // time: on a loaded machine it may not have drawn this one yet.
  const edges = (d) => {
    const [l, t, r, b] = d.box;
    const mx = Math.round((l + r) / 2), my = Math.round((t + b) / 2);
    return [[l, my], [r, my], [mx, t], [mx, b]];
  };
  for (const until = Date.now() + T(30000); Date.now() < until;) {
    const px = await overlayPixels(doc.detections.flatMap(edges));
    if (px.every((p, i) => near(p, CLASS_RGB[doc.detections[Math.floor(i / 4)].class] || [-9, -9, -9]))) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  for (const d of doc.detections) {
    const [l, t, r, b] = d.box;
    const rgb = CLASS_RGB[d.class];
    assert.ok(rgb, `a scene class: ${JSON.stringify(d)}`);
    assert.equal(d.label, names[d.class]);
    const mx = Math.round((l + r) / 2), my = Math.round((t + b) / 2);
    const [left, right, top, bottom, inside, outside] =
      await overlayPixels([[l, my], [r, my], [mx, t], [mx, b], [l + 10, my], [r + 10, my]]);
    for (const [name, px] of Object.entries({ left, right, top, bottom }))
      assert.ok(near(px, rgb), `${d.label} box ${name} edge at ${d.box}: ${px} is not ${rgb}`);
    assert.equal(inside[3], 0, `inside the ${d.label} box is clear: ${inside}`);
    assert.equal(outside[3], 0, `beside the ${d.label} box is clear: ${outside}`);
    const strip = await labelStrip(d.box);
    assert.ok(strip.coloured > 100 && strip.dark > 20, `a label above the ${d.label} box: ${JSON.stringify(strip)}`);
  }
  // The label texts are the lines of labels.txt, with the scores.
  const texts = await page.evaluate(() => window.canvasTexts.slice(-20));
  for (const d of doc.detections) {
    const want = `${names[d.class]} ${Math.round(d.score * 100)} %`;
    assert.ok(texts.includes(want), `"${want}" drawn: ${texts}`);
  }
  const list = await textOf(SEL.detections);
  for (const d of doc.detections) assert.ok(list.includes(names[d.class]), list);

  // The FPS figure and the frame count.
  await waitText(SEL.fps, "parseFloat(t) > 0");
  const fps = parseFloat(await textOf(SEL.fps));
  assert.ok(fps > 0 && fps <= 100, `a plausible frame rate: ${fps}`);
  const frame = Number(await textOf(SEL.frame));
  assert.ok(frame > 0, `frames counted: ${frame}`);
  await waitText(SEL.frame, `Number(t) > ${frame}`);

  // The raw result, on demand.
  await page.click(`${SEL.rawResult} summary`);
  const shown = await page.waitForFunction((sel) => {
    const text = document.querySelector(sel).textContent;
    try { return Array.isArray(JSON.parse(text)) && text; } catch (e) { return false; }
  }, SEL.result, { timeout: T(30000) });
  const text = await shown.jsonValue();
  assert.ok(showsScene(text), `the page's result shows the scene: ${text}`);
  await page.click(`${SEL.rawResult} summary`);

  // The README's picture: the page with the live view, small.
  await page.setViewportSize({ width: 960, height: 760 });
  await page.waitForTimeout(500);
  const live = await page.$eval('#live', (el) => {
    const r = el.getBoundingClientRect();
    return { bottom: r.bottom + window.scrollY };
  });
  await page.screenshot({ path: path.join(ARTIFACTS, 'readme-admin-page.jpg'), type: 'jpeg', quality: 55,
    clip: { x: 0, y: 0, width: 960, height: Math.ceil(live.bottom) + 16 } });
  await page.setViewportSize({ width: 1280, height: 1000 });
  await page.screenshot({ path: path.join(ARTIFACTS, 'admin-page-running.png'), fullPage: true });
});

test('at 360 x 740 the page is no wider than the phone', async () => {
  const phone = await browser.newContext({ httpCredentials: CREDENTIALS, viewport: { width: 360, height: 740 } });
  await phone.addInitScript(recordCanvasLabels);
  try {
    const p = await phone.newPage();
    await p.goto(`${BASE}/admin/index.html`);
    await p.waitForFunction((sel) => document.querySelector(sel).textContent === 'n1.1.3', SEL.version,
      { timeout: T(20000) });
    // with the live view running, which is the widest part
    await p.waitForFunction((sel) => document.querySelector(sel).naturalWidth === 640, SEL.preview,
      { timeout: T(30000) });
    const widths = await p.evaluate(() => ({
      doc: document.documentElement.scrollWidth, body: document.body.scrollWidth, view: window.innerWidth,
    }));
    assert.ok(widths.doc <= 360 && widths.body <= 360, `no wider than the viewport: ${JSON.stringify(widths)}`);
    // The live view comes first, within the first screen.
    const tops = await p.evaluate(() => [...document.querySelectorAll('main > section')].map((el) =>
      ({ id: el.id, top: el.getBoundingClientRect().top })));
    assert.equal(tops.reduce((a, b) => (b.top < a.top ? b : a)).id, 'live', JSON.stringify(tops));
    const picture = await p.$eval(SEL.preview, (img) => img.getBoundingClientRect().toJSON());
    assert.ok(picture.top < 740 && picture.height > 150, `the picture is in the first screen: ${JSON.stringify(picture)}`);
    // The board's boxes: labels at least 11 screen pixels high, inside the picture.
    await p.waitForFunction(() => window.canvasLabels.length >= 2, null, { timeout: T(20000) });
    for (const l of await lastLabels(p, 2)) {
      const screen = l.px * l.shownW / l.canvasW;
      assert.ok(screen >= 11, `label "${l.text}" is ${screen.toFixed(1)} px high on the screen`);
      assert.ok(l.x >= 0 && l.y >= 0 && l.x + l.w <= l.canvasW && l.y + l.px <= l.canvasH, `inside: ${JSON.stringify(l)}`);
    }
    await p.screenshot({ path: path.join(ARTIFACTS, 'admin-page-phone-live.png') });
    // Boxes side by side, at the picture's edges and in its corner: every
    // label inside the picture, none over another.
    await p.uncheck('#live-on');
    const boxes = [
      { label: 'red', class: 0, score: 0.9, box: [100, 100, 180, 160] },
      { label: 'green', class: 1, score: 0.8, box: [110, 104, 190, 170] },
      { label: 'blue', class: 2, score: 0.7, box: [120, 108, 200, 180] },
      { label: 'yellow', class: 3, score: 0.6, box: [600, 0, 639, 40] },
      { label: 'magenta', class: 4, score: 0.5, box: [0, 440, 30, 479] },
      { label: 'cyan', class: 5, score: 0.4, box: [560, 450, 639, 479] },
    ];
    // Drawn and read in one go, so no poll of the page draws in between.
    const drawn = await p.evaluate((boxes) => {
      drawDetections(boxes);
      return window.canvasLabels.slice(-boxes.length);
    }, boxes);
    assert.deepEqual(drawn.map((l) => l.text.split(' ')[0]), boxes.map((b) => b.label));
    for (const l of drawn) {
      assert.ok(l.x >= 0 && l.y >= 0 && l.x + l.w <= l.canvasW && l.y + l.px <= l.canvasH, `inside: ${JSON.stringify(l)}`);
      for (const o of drawn) if (o !== l) assert.ok(!overlap(l, o), `"${l.text}" and "${o.text}" overlap`);
    }
    await p.screenshot({ path: path.join(ARTIFACTS, 'admin-page-phone.png'), fullPage: true });
  } finally {
    await phone.close();
  }
});

test('stopping the program ends the results', async () => {
  await page.click(SEL.stopButton);
  await page.waitForFunction((sel) => document.querySelector(sel).textContent.startsWith('0'), SEL.status);
  assert.equal(await api('/api/json'), '-1');
  await waitText(SEL.programState, "t === 'Stopped.'");
  await waitText(SEL.detections, "t === ''");
  await waitText(SEL.fps, "t === '–'");
});

test('a label list that does not fit the model shows a warning beside the model figures', async () => {
  const file = path.join(WORK, 'labels.txt');
  fs.writeFileSync(file, 'red\ngreen\nblue\n');
  await page.setInputFiles(SEL.modelFilesInput, file);
  await page.click(SEL.modelFilesUpload);
  await waitText(SEL.modelFilesMessage, "t.startsWith('Uploaded')");
  await page.click(SEL.startButton);
  await page.waitForFunction((sel) => document.querySelector(sel).textContent.startsWith('1'), SEL.status);
  await waitText('#live-warning', "t === 'Warning: labels.txt has 3 labels but the model has 6 classes.'", T(30000));
  assert.equal(await page.$eval('#live-warning', (el) => el.hidden), false);
  assert.equal(await page.$eval('#model-info', (el) => el.hidden), false);
  assert.equal(await textOf('#model-info-form'), 'detector');
  assert.equal(await textOf('#model-info-input'), '640 × 480');
  assert.equal(await textOf('#model-info-classes'), '6');
  assert.equal(await textOf('#model-info-labels'), '3');
  await waitText('#model-info-npu', "/^[0-9.]+ ms$/.test(t)", T(30000));
  assert.equal(await page.$eval('#live-no-frames', (el) => el.hidden), true, 'the camera delivers frames');
  await page.click(SEL.stopButton);
  await page.waitForFunction((sel) => document.querySelector(sel).textContent.startsWith('0'), SEL.status);
  await waitText('#live-warning', "t === ''");
  // the demo labels back for what follows
  await page.setInputFiles(SEL.modelFilesInput, path.join(MODELS, 'labels.txt'));
  await page.click(SEL.modelFilesUpload);
  await waitText(SEL.modelFilesMessage, "t.startsWith('Uploaded')");
});

test('a model that fails to load shows the failure and its reason', async () => {
  const doc = JSON.parse(fs.readFileSync(path.join(MODELS, 'yolov5.rknn'), 'utf8'));
  doc.faults = { init: -6 };
  const file = path.join(WORK, 'yolov5.rknn');
  fs.writeFileSync(file, JSON.stringify(doc));
  await page.setInputFiles(SEL.modelFilesInput, file);
  await page.click(SEL.modelFilesUpload);
  await waitText(SEL.modelFilesMessage, "t.startsWith('Uploaded')");
  await page.click(SEL.startButton);
  await waitText(SEL.programMessage, "t.startsWith('Could not start')", T(30000));
  assert.equal(await textOf(SEL.programMessage), 'Could not start: rknn_init fail! ret=-6.');
  await waitText(SEL.programState, "t.startsWith('Failed')");
  assert.equal(await textOf(SEL.programState), 'Failed to start the detector: rknn_init fail! ret=-6.');
  await page.waitForFunction((sel) => document.querySelector(sel).textContent.startsWith('-1'), SEL.status);
  assert.equal(await page.$eval(SEL.programMessage, (el) => el.className), 'message error');
  await page.click(SEL.stopButton);
  await page.waitForFunction((sel) => document.querySelector(sel).textContent.startsWith('0'), SEL.status);
  // the demo detector back for what follows
  await page.setInputFiles(SEL.modelFilesInput, path.join(MODELS, 'yolov5.rknn'));
  await page.click(SEL.modelFilesUpload);
  await waitText(SEL.modelFilesMessage, "t.startsWith('Uploaded')");
});

test('empty and oversized firmware images are refused and nothing is written', async () => {
  const flash = path.join(ROOT, 'dev/mtdblock0');
  const before = fs.readFileSync(flash);
  // Nothing uploaded yet.
  await page.click(SEL.firmwareWrite);
  await waitText(SEL.firmwareMessage, "t === 'Nothing to write: upload a boot image first.'");

  // An empty image: refused by the page before it is sent.
  const dir = path.join(WORK, 'firmware');
  fs.mkdirSync(dir, { recursive: true });
  const image = path.join(dir, 'env.img');
  fs.writeFileSync(image, '');
  await page.setInputFiles(SEL.firmwareInput, image);
  await page.click(SEL.firmwareUpload);
  await waitText(SEL.firmwareMessage, "t.startsWith('Refused: env.img is empty')");
  assert.equal(fs.existsSync(path.join(ROOT, 'userdata/firmware/env.img')), false);

  // One byte more than the env partition: uploaded, listed, confirmed, refused by the board.
  fs.writeFileSync(image, Buffer.alloc(256 * 1024 + 1, 0x5a));
  await page.setInputFiles(SEL.firmwareInput, image);
  await page.click(SEL.firmwareUpload);
  await waitText(SEL.firmwareMessage, "t.startsWith('Uploaded env.img')", T(30000));
  const listed = await textOf(SEL.firmwareList);
  assert.ok(listed.includes('env.img') && listed.includes('256.0 KiB') && listed.includes('mtdblock0'), listed);
  let asked = null;
  page.once('dialog', (d) => { asked = d.message(); d.accept(); });
  await page.click(SEL.firmwareWrite);
  await waitText(SEL.firmwareMessage, "t.startsWith('The board refused an image')", T(30000));
  assert.ok(asked && asked.includes('env.img (256.0 KiB) to mtdblock0'), `the confirmation lists it: ${asked}`);
  assert.deepEqual(fs.readFileSync(flash), before);
  assert.equal(fs.statSync(path.join(ROOT, 'userdata/firmware/env.img')).size, 256 * 1024 + 1);
});

// A key in the board's key folder (read at each check): the list shows each
// image's signature before the write, an unsigned image keeps the write from
// being offered, and signed images (with their .minisig chosen beside them,
// or in a .tar package) are written. The key goes again at the end: the
// board is keyless as before.
test('with a key installed the page shows each signature and writes signed images', async () => {
  const dir = path.join(WORK, 'signed');
  fs.mkdirSync(dir, { recursive: true });
  const pub = path.join(dir, 'maker.pub');
  const key = path.join(dir, 'maker.key');
  execFileSync('minisign', ['-G', '-W', '-p', pub, '-s', key], { stdio: 'ignore' });
  const keyId = fs.readFileSync(pub, 'utf8').match(/public key ([0-9A-F]+)/)[1];
  const uboot = path.join(dir, 'uboot.img');
  fs.writeFileSync(uboot, Buffer.alloc(3000, 0x75));
  execFileSync('minisign', ['-S', '-s', key, '-m', uboot], { stdio: 'ignore' });
  const keyFile = path.join(ROOT, 'oem/usr/share/keys/maker.pub');
  fs.mkdirSync(path.dirname(keyFile), { recursive: true });
  fs.copyFileSync(pub, keyFile);
  try {
    // The oversized env.img of the test before is still there, unsigned.
    await page.setInputFiles(SEL.firmwareInput, [uboot, uboot + '.minisig']);
    await page.click(SEL.firmwareUpload);
    await waitText(SEL.firmwareMessage, "t.startsWith('Uploaded uboot.img, uboot.img.minisig')", T(30000));
    await waitText(SEL.firmwareList, `t.includes('signed by key ${keyId}') && t.includes('no signature')`);
    await waitText('#firmware-keys', `t === 'Only images signed by key ${keyId} are written.'`);
    await (await page.$('#firmware')).screenshot({ path: path.join(ARTIFACTS, 'admin-page-firmware-signed.png') });
    let asked = null;
    const dismiss = (d) => { asked = d.message(); d.dismiss(); };
    page.once('dialog', dismiss);
    await page.click(SEL.firmwareWrite);
    await waitText(SEL.firmwareMessage, "t.startsWith('Not written: env.img: no signature')");
    page.off('dialog', dismiss);
    assert.equal(asked, null, 'no confirmation is offered for an unsigned image');

    // A signed env.img in its place, in a package with its signature: both written once confirmed.
    const env = path.join(dir, 'env.img');
    fs.writeFileSync(env, Buffer.alloc(2000, 0x65));
    execFileSync('minisign', ['-S', '-s', key, '-m', env], { stdio: 'ignore' });
    const pkg = path.join(dir, 'release.tar');
    execFileSync('tar', ['-C', dir, '-cf', pkg, 'env.img', 'env.img.minisig']);
    await page.setInputFiles(SEL.firmwareInput, pkg);
    await page.click(SEL.firmwareUpload);
    await waitText(SEL.firmwareList, `!t.includes('no signature') && t.split('signed by key ${keyId}').length === 3`);
    page.once('dialog', (d) => { asked = d.message(); d.accept(); });
    await page.click(SEL.firmwareWrite);
    await waitText(SEL.firmwareMessage, "t.startsWith('Written: ')", T(30000));
    assert.ok(asked && asked.includes(`uboot.img (2.9 KiB) to mtdblock2 (uboot), signed by key ${keyId}`), asked);
    assert.deepEqual(fs.readFileSync(path.join(ROOT, 'dev/mtdblock0')), fs.readFileSync(env));
    assert.deepEqual(fs.readFileSync(path.join(ROOT, 'dev/mtdblock2')), fs.readFileSync(uboot));
    assert.equal(fs.existsSync(path.join(ROOT, 'userdata/firmware/uboot.img')), false);
  } finally {
    fs.rmSync(keyFile, { force: true });
  }
  await page.evaluate(() => refreshSignatures());  // as the page does after each upload or write
  await waitText('#firmware-keys', "t === 'unsigned images are accepted (no key installed)'");
});

// A tar of the given files of board/models (and labels.txt).
function packageOf(name, members) {
  const tar = path.join(WORK, name);
  execFileSync('tar', ['-cf', tar, '-C', MODELS, ...members]);
  return tar;
}

test('a classifier package over a detector makes the classifier the one that runs, and back', async () => {
  await waitText('#model-next', "t === 'The next start runs the detector (yolov5.rknn).'");
  // A firmware image waiting on the board: a package upload must not touch it.
  const waiting = path.join(ROOT, 'userdata/firmware/recovery.img');
  fs.writeFileSync(waiting, Buffer.alloc(1000, 0x72));
  await page.setInputFiles(SEL.packageInput, packageOf('classifier.tar', ['mobilenet.rknn', 'labels.txt']));
  // Before the upload, the page says what it will change.
  await waitText(SEL.packageMessage, "t === 'Uploading this package makes the classifier (mobilenet.rknn) the model " +
    "that runs; a detector model file on the board is removed.'");
  await page.click(SEL.uploadButton);
  // (the message of the earlier upload is still there until this one ends)
  await waitText(SEL.packageMessage, "t === 'Uploaded mobilenet.rknn, labels.txt. Start the program to use it.'", T(90000));
  await waitText('#model-next', "t === 'The next start runs the classifier (mobilenet.rknn).'");
  assert.equal(fs.existsSync(path.join(ROOT, 'userdata/model/yolov5.rknn')), false);
  // The other user files stay: the waiting firmware image, the password.
  assert.ok(fs.existsSync(waiting));
  assert.ok(fs.existsSync(path.join(ROOT, 'userdata/password')));
  await page.click(SEL.startButton);
  await waitText(SEL.programMessage, "t.startsWith('Started')", T(30000));
  await waitText('#live-model', "t === 'classifier'");
  await page.click(SEL.stopButton);
  await page.waitForFunction((sel) => document.querySelector(sel).textContent.startsWith('0'), SEL.status);

  // The detector's package again: now the classifier file goes.
  await page.setInputFiles(SEL.packageInput, packageOf('detector-again.tar', ['yolov5.rknn', 'labels.txt']));
  await page.click(SEL.uploadButton);
  await waitText(SEL.packageMessage, "t.startsWith('Uploaded yolov5.rknn')", T(90000));
  await waitText('#model-next', "t === 'The next start runs the detector (yolov5.rknn).'");
  assert.equal(fs.existsSync(path.join(ROOT, 'userdata/model/mobilenet.rknn')), false);
  fs.rmSync(waiting, { force: true });
});

// ---- Power ---------------------------------------------------------------------

function powerOff(pid) {
  return new Promise((resolve) => {
    try { process.kill(pid, 'SIGINT'); } catch (e) { return resolve(); }
    const until = Date.now() + T(20000);
    const check = () => {
      let alive = true;
      try { process.kill(pid, 0); } catch (e) { alive = false; }
      if (!alive || Date.now() > until) return resolve();
      setTimeout(check, 100);
    };
    check();
  });
}

// A new simboard on the same root and port, up once it says so.
async function powerOn() {
  const err = path.join(ARTIFACTS, 'simboard-again.err');
  const child = spawn(process.env.SIMBOARD_BIN, ['--root', ROOT, '--port', process.env.SIMBOARD_PORT, '--fps', '15',
    '--scene', process.env.SIMBOARD_SCENE], { stdio: ['ignore', 'ignore', fs.openSync(err, 'w')] });
  ownBoard = child;
  for (const until = Date.now() + T(30000); Date.now() < until;) {
    if (fs.readFileSync(err, 'utf8').includes('the board is up')) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the board did not come up again: ' + fs.readFileSync(err, 'utf8'));
}

test('the board powered off is noticed within 5 s, and the page recovers when it is back', async () => {
  await page.click(SEL.startButton);
  await waitText(SEL.programMessage, "t.startsWith('Started')", T(30000));
  await waitText(SEL.detections, "t.length > 0");

  const poweredOff = Date.now();
  // Chromium is closed on the old board's sockets only by the board going away.
  await powerOff(Number(process.env.SIMBOARD_PID));
  await page.waitForFunction((sel) => !document.querySelector(sel).hidden, SEL.banner, { timeout: T(5000) });
  const noticed = Date.now() - poweredOff;
  assert.ok(noticed <= T(5000), `noticed after ${noticed} ms`);
  assert.ok((await textOf(SEL.banner)).startsWith('The board is not reachable.'), await textOf(SEL.banner));
  // No stale "1 (running)" beside it, and the banner stays in view when the page scrolls.
  assert.equal(await textOf(SEL.status), '? (not reachable)');
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await page.waitForFunction(() => window.scrollY > 200);
  const pinned = await page.$eval(SEL.banner, (el) => el.getBoundingClientRect().toJSON());
  assert.ok(pinned.top >= 0 && pinned.top < 2 && pinned.height > 10, `the banner is pinned: ${JSON.stringify(pinned)}`);
  await page.evaluate(() => window.scrollTo(0, 0));
  for (const sel of [SEL.startButton, SEL.stopButton, SEL.uploadButton, SEL.firmwareWrite, '#reboot'])
    assert.equal(await page.$eval(sel, (el) => el.disabled), true, `${sel} is greyed out`);
  await waitText(SEL.detections, "t === ''", T(2000));
  assert.equal(await textOf(SEL.fps), '–');
  assert.equal(await page.$eval(SEL.overlay, (c) => {
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    for (let i = 3; i < d.length; i += 4) if (d[i]) return false;
    return true;
  }), true, 'the boxes are gone');

  await powerOn();
  await waitText(SEL.banner, "t.startsWith('The board is back')", T(15000));
  for (const sel of [SEL.startButton, SEL.stopButton, SEL.uploadButton, SEL.firmwareWrite, '#reboot'])
    assert.equal(await page.$eval(sel, (el) => el.disabled), false, `${sel} works again`);
  await page.waitForFunction((sel) => document.querySelector(sel).textContent.startsWith('0'), SEL.status);
  // and it works: a start from the same page runs the program again
  await page.click(SEL.startButton);
  await waitText(SEL.programMessage, "t.startsWith('Started')", T(30000));
  await page.click(SEL.stopButton);
  await page.waitForFunction((sel) => document.querySelector(sel).textContent.startsWith('0'), SEL.status);
});

test('a reboot from the page shows as one, and the page carries on', async () => {
  await waitText(SEL.banner, "t === ''", T(15000));  // the last message has gone
  page.once('dialog', (d) => d.accept());
  await page.click('#reboot');
  await waitText(SEL.banner, "t.startsWith('The board is restarting.')", T(10000));
  assert.equal(await page.$eval(SEL.startButton, (el) => el.disabled), true);
  await waitText(SEL.banner, "t.startsWith('The board is back')", T(30000));
  await waitText('#maintenance-message', "t === 'The board restarted and is back.'");
  assert.equal(await page.$eval(SEL.startButton, (el) => el.disabled), false);
  assert.ok(fs.readFileSync(path.join(ARTIFACTS, 'simboard-again.err'), 'utf8').includes('bin/reboot asked for a power cycle'));
});

test('the MQTT section refuses a bad port, stores the settings and says why it is not connected', async () => {
  await page.fill('#mqtt-port', '0');
  await page.fill('#mqtt-host', '127.0.0.1');
  await page.check('#mqtt-enabled');
  await page.click('#mqtt-save');
  await page.waitForFunction(() => document.querySelector('#mqtt-message').textContent ===
    'port: must be a whole number from 1 to 65535');
  const file = path.join(ROOT, 'userdata/mqtt.json');
  assert.equal(fs.existsSync(file), false);

  // Port 1: nothing listens there, so the board reports the refusal.
  await page.fill('#mqtt-port', '1');
  await page.fill('#mqtt-user', 'camera');
  await page.fill('#mqtt-password', 'broker-secret');
  await page.click('#mqtt-save');
  await page.waitForFunction(() => document.querySelector('#mqtt-message').textContent === 'Saved; connecting.');
  const stored = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.equal(stored.enabled, true);
  assert.equal(stored.port, 1);
  assert.equal(stored.user, 'camera');
  assert.equal(stored.password, 'broker-secret');
  assert.equal(await page.inputValue('#mqtt-password'), '');
  await page.waitForFunction(() => /^Not connected: .*Connection refused/.test(
    document.querySelector('#mqtt-state').textContent), null, { timeout: T(30000) });

  // Loaded again, the page shows the settings and that a password is stored, not the password.
  await page.reload();
  await page.waitForFunction(() => document.querySelector('#mqtt-host').value === '127.0.0.1');
  assert.equal(await page.inputValue('#mqtt-port'), '1');
  assert.equal(await page.isChecked('#mqtt-enabled'), true);
  assert.match(await page.getAttribute('#mqtt-password', 'placeholder'), /stored/);
  assert.equal((await page.content()).includes('broker-secret'), false);
  // The Home Assistant settings: defaults shown, a change stored.
  assert.equal(await page.inputValue('#mqtt-discovery-prefix'), 'homeassistant');
  assert.equal(await page.inputValue('#mqtt-clear-delay'), '2');
  assert.equal(await page.isChecked('#mqtt-snapshot'), true);
  await page.fill('#mqtt-discovery-prefix', 'ha');
  await page.fill('#mqtt-snapshot-interval', '30');
  await page.click('#mqtt-save');
  await page.waitForFunction(() => document.querySelector('#mqtt-message').textContent === 'Saved; connecting.');
  const again = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.equal(again.discovery_prefix, 'ha');
  assert.equal(again.snapshot_interval, 30);
  assert.equal(again.clear_delay, 2);
  await page.screenshot({ path: path.join(ARTIFACTS, 'admin-page-mqtt.png'), fullPage: true });
});

// A page on another site (localhost is not 127.0.0.1 to the browser) that
// tries what a forged page would: an image that erases, requests that clean
// and start. The browser sends its Digest login along, and says cross-site.
test('a page of another site cannot change the board', async () => {
  const html = `<!doctype html><img src="${BASE}/system/erase"><script>
    fetch('${BASE}/system/clean', { mode: 'no-cors', credentials: 'include' });
    fetch('${BASE}/program/start', { method: 'POST', mode: 'no-cors', credentials: 'include' });
  </script>`;
  const server = http.createServer((req, res) => { res.setHeader('Content-Type', 'text/html'); res.end(html); });
  await new Promise((resolve) => server.listen(0, 'localhost', resolve));
  const refused = new Map();
  const other = await context.newPage();
  other.on('response', (r) => {
    const route = new URL(r.url()).pathname;
    if (route.startsWith('/system/') || route.startsWith('/program/')) refused.set(route, r.status());
  });
  try {
    await other.goto(`http://localhost:${server.address().port}/`);
    await other.waitForFunction(() => true);
    const deadline = Date.now() + T(20000);
    while (refused.size < 3 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  } finally {
    await other.close();
    server.close();
  }
  assert.deepEqual(Object.fromEntries(refused), { '/system/erase': 403, '/system/clean': 403, '/program/start': 403 });
  assert.ok(fs.existsSync(path.join(ROOT, 'userdata/model/yolov5.rknn')), 'the model is still there');
  assert.equal(await page.evaluate(async (base) => (await fetch(`${base}/program/status`)).text(), BASE), '0');
});

test('a clean while the program runs: the MQTT form empties and the page says the program will not start again', async () => {
  await page.reload();
  await page.waitForFunction(() => document.querySelector('#mqtt-host').value === '127.0.0.1');
  await page.click(SEL.startButton);
  await waitText(SEL.programMessage, "t.startsWith('Started')", T(30000));
  page.once('dialog', (d) => d.accept());
  await page.click('#clean');
  await waitText('#maintenance-message', "t.startsWith('Cleaned')", T(20000));
  assert.match(await textOf('#maintenance-message'), /will not start again after a stop or a reboot/);
  assert.equal(fs.existsSync(path.join(ROOT, 'userdata/mqtt.json')), false);
  await page.waitForFunction(() => document.querySelector('#mqtt-host').value === '');
  assert.equal(await page.isChecked('#mqtt-enabled'), false);
  assert.equal(await page.inputValue('#mqtt-user'), '');
  await waitText('#model-next', "t.startsWith('The running program\\'s model files were removed')");
  await page.click(SEL.stopButton);
  await page.waitForFunction((sel) => document.querySelector(sel).textContent.startsWith('0'), SEL.status);
  await waitText('#model-next', "t === 'No model on the board: upload a model package.'");
});

// A page on another port of the board's own host is the same site but not
// the same origin: it cannot change the board either, not even with the
// reset code (a page that knows it still cannot erase from elsewhere).
test('a page of the same site on another port cannot change the board', async () => {
  // A file that clean or erase would remove, were either to run.
  const marker = path.join(ROOT, 'userdata/model/kept.txt');
  fs.mkdirSync(path.dirname(marker), { recursive: true });
  fs.writeFileSync(marker, 'kept');
  // Images send no Origin: only Sec-Fetch-Site (same-site) tells where they come from.
  const html = `<!doctype html><img src="${BASE}/system/clean"><img src="${BASE}/program/start"><script>
    fetch('${BASE}/system/erase', { method: 'POST', mode: 'no-cors', credentials: 'include', body: 'code=${CREDENTIALS.password}',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
  </script>`;
  const server = http.createServer((req, res) => { res.setHeader('Content-Type', 'text/html'); res.end(html); });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const refused = new Map();
  const other = await context.newPage();
  other.on('response', (r) => {
    const route = new URL(r.url()).pathname;
    if (route.startsWith('/system/') || route.startsWith('/program/')) refused.set(route, r.status());
  });
  try {
    await other.goto(`http://127.0.0.1:${server.address().port}/`);
    const deadline = Date.now() + T(20000);
    while (refused.size < 3 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  } finally {
    await other.close();
    server.close();
  }
  assert.deepEqual(Object.fromEntries(refused), { '/system/erase': 403, '/system/clean': 403, '/program/start': 403 });
  assert.ok(fs.existsSync(marker), 'neither clean nor erase ran');
  fs.rmSync(marker, { force: true });
  assert.equal(await page.evaluate(async (base) => (await fetch(`${base}/program/status`)).text(), BASE), '0');
});
