// SPDX-License-Identifier: MIT
// ONVIF clients from npm against the simulated board (see run.sh).
const test = require('node:test');
const assert = require('node:assert');
const { execFile } = require('node:child_process');
const { Cam } = require('onvif');
const OnvifDevice = require('node-onvif').OnvifDevice;

const http = Number(process.env.HTTP_PORT);
const rtsp = Number(process.env.RTSP_PORT);
const user = 'brenvoli';
const password = process.env.BOARD_PASSWORD;  // the board's secret, its default password
const slow = Number(process.env.VISIOND_TEST_SLOWDOWN || 1);

function connect(pw) {
  return new Promise((resolve, reject) => {
    const cam = new Cam({ hostname: '127.0.0.1', port: http, username: user, password: pw, timeout: 20000 * slow,
                          autoconnect: false });
    cam.connect((err) => (err ? reject(err) : resolve(cam)));
  });
}

function call(cam, method, options) {
  return new Promise((resolve, reject) => {
    const done = (err, res) => (err ? reject(err) : resolve(res));
    if (options === undefined) cam[method](done);
    else cam[method](options, done);
  });
}

// ffprobe's codec name for the stream at this address, with the login.
function probe(uri) {
  const withLogin = uri.replace('rtsp://', `rtsp://${user}:${password}@`);
  return new Promise((resolve) => {
    execFile('ffprobe', ['-v', 'error', '-rtsp_transport', 'tcp', '-show_entries', 'stream=codec_name,width,height',
                         '-of', 'csv=p=0', withLogin], { timeout: 30000 * slow },
             (err, stdout, stderr) => resolve(err ? `error: ${stderr}` : stdout.trim()));
  });
}

test('onvif (UsernameToken): profiles, stream and snapshot addresses, and the stream plays', async () => {
  const cam = await connect(password);
  assert.strictEqual(cam.profiles.length, 1);
  const enc = cam.profiles[0].videoEncoderConfiguration;
  assert.strictEqual(enc.encoding, 'JPEG');
  assert.strictEqual(enc.resolution.width, 640);
  assert.strictEqual(enc.resolution.height, 480);
  const info = await call(cam, 'getDeviceInformation', undefined);
  assert.strictEqual(info.manufacturer, 'Brenvoli');
  const stream = await call(cam, 'getStreamUri', { protocol: 'RTSP' });
  assert.strictEqual(stream.uri, `rtsp://127.0.0.1:${rtsp}/live`);
  const snap = await call(cam, 'getSnapshotUri', {});
  assert.strictEqual(snap.uri, `http://127.0.0.1:${http}/api/jpeg`);
  const res = await fetch(snap.uri);
  assert.strictEqual(res.status, 200);
  const jpeg = Buffer.from(await res.arrayBuffer());
  assert.strictEqual(jpeg.readUInt16BE(0), 0xffd8);
  assert.strictEqual(await probe(stream.uri), 'mjpeg,640,480');
});

test('onvif (UsernameToken): a wrong password is refused', async () => {
  // The open calls of its connect succeed; the rest are refused.
  const cam = await connect('not-the-password');
  assert.strictEqual((cam.profiles || []).length, 0);
  await assert.rejects(call(cam, 'getDeviceInformation', undefined), /wrong user name or password|NotAuthorized/);
  await assert.rejects(call(cam, 'getStreamUri', { protocol: 'RTSP' }));
});

test('node-onvif: init, the profile and its stream address', async () => {
  const device = new OnvifDevice({ xaddr: `http://127.0.0.1:${http}/onvif/device_service`, user, pass: password });
  await device.init();
  const profile = device.getCurrentProfile();
  assert.ok(profile, 'no profile');
  assert.strictEqual(profile.video.encoder.encoding, 'JPEG');
  assert.strictEqual(profile.stream.rtsp, `rtsp://127.0.0.1:${rtsp}/live`);
  assert.strictEqual(await probe(profile.stream.rtsp), 'mjpeg,640,480');
});
