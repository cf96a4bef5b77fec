// The admin page in a real browser (headless Chromium) against the simulated
// board: log in with Digest, upload a model package with its progress bar,
// start the program, see the preview and the detections, stop it.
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

// The page's parts, by what the page shows.
const SEL = {
  packageInput: 'input[type=file]',
  uploadButton: 'button:has-text("Upload")',
  progress: 'progress',
  startButton: 'button:has-text("Start")',
  stopButton: 'button:has-text("Stop")',
  preview: 'img',
  result: '#result',
};

let browser, context, page;

// A model package as a user makes one: a tar of the detector and its labels.
// The model is padded with blanks (still the same JSON) so the upload takes
// many segments and the progress bar has something to show.
function makePackage() {
  const dir = path.join(WORK, 'package');
  fs.mkdirSync(dir, { recursive: true });
  const model = fs.readFileSync(path.join(MODELS, 'yolov5.rknn'), 'utf8') + ' '.repeat(3 * 1024 * 1024);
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
  // A guarded route answered through the Digest login: the version appears.
  await page.waitForFunction(() => document.body.innerText.includes('n1.1.3'));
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
  if (await page.locator(SEL.uploadButton).count()) await page.locator(SEL.uploadButton).first().click();
  await page.waitForFunction((sel) => {
    const bar = document.querySelector(sel);
    return bar && bar.max > 0 && bar.value >= bar.max;
  }, SEL.progress, { timeout: T(60000) });
  assert.ok(seen.some((v) => v > 0 && v < 1), `the bar moved through the upload: ${seen.slice(0, 20)}`);
  const model = path.join(ROOT, 'userdata/model/yolov5.rknn');
  const labels = path.join(ROOT, 'userdata/model/labels.txt');
  assert.equal(fs.readFileSync(model, 'utf8'), pkg.model);
  assert.equal(fs.readFileSync(labels, 'utf8'), pkg.labels);
});

test('starting the program shows the preview and the detections', async () => {
  await page.click(SEL.startButton);
  // The detections: the page shows the latest result of the two rectangles.
  await page.waitForFunction(() => /\[\[\d+,0,/.test(document.body.innerText) || /red/.test(document.body.innerText),
    null, { timeout: T(30000) });
  const result = await apiJson();
  assert.match(result, /^\[\[/);
  // The preview: a decoded 640 x 480 picture from /api/jpeg.
  await page.waitForFunction(() => [...document.images].some(
    (i) => i.src.includes('/api/jpeg') && i.complete && i.naturalWidth === 640 && i.naturalHeight === 480),
  null, { timeout: T(30000) });
  await page.screenshot({ path: path.join(ARTIFACTS, 'admin-page-running.png'), fullPage: true });
});

test('stopping the program ends the results', async () => {
  await page.click(SEL.stopButton);
  const deadline = Date.now() + T(20000);
  let text = await apiJson();
  while (text !== '-1' && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 100));
    text = await apiJson();
  }
  assert.equal(text, '-1');
});
