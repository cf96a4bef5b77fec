// The admin page in a real browser (headless Chromium) against the simulated
// board: log in with Digest, upload a model package with its progress bar,
// start the program, see the preview and the detections, stop it; and a page
// of another site, in the same logged-in browser, cannot erase or start it.
// Started by run.sh, which gives the board through the environment.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const http = require('node:http');
const { chromium } = require('playwright-core');

const BASE = process.env.SIMBOARD_URL;
const ROOT = process.env.SIMBOARD_ROOT;
const ARTIFACTS = process.env.ARTIFACT_DIR;
const WORK = process.env.WORK_DIR;
const MODELS = process.env.MODELS_DIR;
const SLOW = Math.max(1, Number(process.env.VISIOND_TEST_SLOWDOWN || 1));
const T = (ms) => ms * SLOW;

// The page's parts (board/rootfs/oem/usr/share/admin/index.html).
const SEL = {
  version: '#version',
  packageInput: '#package-file',
  uploadButton: '#package-upload',
  progress: '#package-progress',
  packageMessage: '#package-message',
  startButton: '#program-start',
  stopButton: '#program-stop',
  status: '#program-status',
  preview: '#preview',
  result: '#result',
};

// The still scene run.sh gives the camera (class, left, top, right, bottom).
const SCENE = [[0, 80, 60, 239, 179], [2, 360, 240, 559, 389]];

// A result document whose detections are the scene's rectangles (3 pixels).
function showsScene(text) {
  let doc;
  try { doc = JSON.parse(text); } catch (e) { return false; }
  if (!Array.isArray(doc) || doc.length !== SCENE.length) return false;
  return SCENE.every(([cls, ...box]) => doc.some((d) => Array.isArray(d) && d[1] === cls &&
    box.every((v, i) => Math.abs(d[i + 2] - v) <= 3)));
}

let browser, context, page;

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

async function apiJson() {
  const r = await fetch(`${BASE}/api/json`);
  return r.text();
}

before(async () => {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM, headless: true, args });
  context = await browser.newContext({
    httpCredentials: { username: 'brenvoli', password: '845271' },
    viewport: { width: 1280, height: 1000 },
  });
  page = await context.newPage();
  page.setDefaultTimeout(T(20000));
});

after(async () => {
  if (page) await page.screenshot({ path: path.join(ARTIFACTS, 'admin-page.png'), fullPage: true }).catch(() => {});
  if (browser) await browser.close();
});

test('the admin page logs in with Digest and shows the board', async () => {
  const resp = await page.goto(`${BASE}/admin/index.html`);
  assert.equal(resp.status(), 200);
  // The page's guarded requests went through the Digest login.
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === 'n1.1.3', SEL.version);
  await page.waitForFunction((sel) => document.querySelector(sel).textContent.startsWith('0'), SEL.status);
});

test('a model package uploads with its progress bar', async () => {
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
  assert.equal(await page.$eval(SEL.progress, (bar) => bar.value / bar.max), 1);
  assert.ok(seen.some((v) => v > 0 && v < 1), `the bar moved through the upload: ${seen.slice(0, 20)}`);
  const model = path.join(ROOT, 'userdata/model/yolov5.rknn');
  const labels = path.join(ROOT, 'userdata/model/labels.txt');
  assert.equal(fs.readFileSync(model, 'utf8'), pkg.model);
  assert.equal(fs.readFileSync(labels, 'utf8'), pkg.labels);
});

test('starting the program shows the preview and the detections', async () => {
  await page.click(SEL.startButton);
  await page.waitForFunction((sel) => document.querySelector(sel).textContent.startsWith('1'), SEL.status);
  // The detections: the page shows the scene's two rectangles.
  const shown = await page.waitForFunction(
    ({ sel, scene }) => {
      const text = document.querySelector(sel).textContent;
      let doc;
      try { doc = JSON.parse(text); } catch (e) { return false; }
      return Array.isArray(doc) && doc.length === scene.length && text;
    },
    { sel: SEL.result, scene: SCENE }, { timeout: T(30000) });
  const text = await shown.jsonValue();
  assert.ok(showsScene(text), `the page's result shows the scene: ${text}`);
  // The preview: a decoded 640 x 480 picture from the board.
  await page.waitForFunction((sel) => {
    const img = document.querySelector(sel);
    return img.complete && img.naturalWidth === 640 && img.naturalHeight === 480;
  }, SEL.preview, { timeout: T(30000) });
  await page.screenshot({ path: path.join(ARTIFACTS, 'admin-page-running.png'), fullPage: true });
});

test('stopping the program ends the results', async () => {
  await page.click(SEL.stopButton);
  await page.waitForFunction((sel) => document.querySelector(sel).textContent.startsWith('0'), SEL.status);
  assert.equal(await apiJson(), '-1');
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === '-1', SEL.result);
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
