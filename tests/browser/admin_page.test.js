// The admin page in a real browser (headless Chromium) against the simulated
// board: log in with Digest, upload a model package with its progress bar,
// start the program, see the preview and the detections, stop it; set the
// MQTT broker and see why the board is not connected.
// Started by run.sh, which gives the board through the environment.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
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
  await page.screenshot({ path: path.join(ARTIFACTS, 'admin-page-mqtt.png'), fullPage: true });
});
