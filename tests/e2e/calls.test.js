// Audio calls between two contacts' real windows over a real tarnwick-node
// in this file's namespace. Each window's microphone is Chromium's fake
// capture device playing a tone (alice 440 Hz, bob 880 Hz); what a side
// hears is measured in its page, on the stream of the call panel's audio
// element. Incoming-call notifications reach a fake desktop notification
// service on a private session bus. A mute shows at the other side; with the
// link gone the call control stays, unavailable, with its reason.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { enterNetworkNamespace, fakeMicrophoneEnv, startNotificationService, toneFile } from './harness/index.js';
import { startLinkedPair, stopLinkedPair, waitInNet } from './net-window.js';
import { control, openConversation, press, shot, waitText } from './screen-driver.js';

await enterNetworkNamespace(import.meta.url);

const panel = '[role="region"][aria-label="Call"]';
const messages = '[data-testid="message-scroll"]';

let node;
let alice;
let bob;
let A;
let B;
let desktop;

before(async () => {
  desktop = await startNotificationService();
  const env = [toneFile(440), toneFile(880)].map((tone) => ({ ...fakeMicrophoneEnv(tone), ...desktop.env }));
  ({ node, alice, bob, A, B } = await startLinkedPair(
    { username: 'alice-calls', displayName: 'alice' },
    { username: 'bob-calls', displayName: 'bob' },
    { env },
  ));
  await openConversation(A.page, 'bob');
  await openConversation(B.page, 'alice');
});

after(async () => {
  await stopLinkedPair({ node, apps: [A, B], profiles: [alice, bob] });
  await desktop?.stop();
});

// The level (dB) of `hz` in what the call panel plays, over `ms` of listening.
function levelOf(app, hz, ms = 1500) {
  return app.page.evaluate(
    async (target, wait, scope) => {
      const stream = document.querySelector(`${scope} audio`)?.srcObject;
      if (!stream || stream.getAudioTracks().length === 0) return null;
      const ctx = new AudioContext();
      const analyser = ctx.createAnalyser();
      analyser.fftSize = 8192;
      ctx.createMediaStreamSource(stream).connect(analyser);
      await ctx.resume();
      await new Promise((r) => setTimeout(r, wait));
      const bins = new Float32Array(analyser.frequencyBinCount);
      analyser.getFloatFrequencyData(bins);
      const width = ctx.sampleRate / analyser.fftSize;
      let level = -Infinity;
      for (let i = Math.floor((target - 30) / width); i <= Math.ceil((target + 30) / width); i += 1) level = Math.max(level, bins[i]);
      await ctx.close();
      return level;
    },
    hz,
    ms,
    panel,
  );
}

const heard = -60;
const silent = -90;

// Waits until the panel of `app` plays `hz` (or, with { silent }, no longer does).
async function waitHearing(app, hz, { quiet = false } = {}) {
  const what = `${quiet ? 'no' : 'a'} ${hz} Hz tone in ${app === A ? "alice's" : "bob's"} call`;
  let last = null;
  const end = Date.now() + 90000;
  while (Date.now() < end) {
    last = await levelOf(app, hz);
    if (last !== null && (quiet ? last < silent : last > heard)) return last;
  }
  throw new Error(`timed out waiting for ${what} (last level ${last} dB)`);
}

const callRows = (app) => app.page.evaluate((s) => Array.from(document.querySelectorAll(`${s} [id^="msg-"]`)).map((r) => r.innerText).filter((t) => /call/i.test(t)), messages);

test('alice calls, bob accepts: each hears the other, mute silences alice, and the end leaves "Voice call — …" on both', async (t) => {
  await press(A.page, 'Audio call');
  await waitText(A.page, 'Ringing...', { scope: panel });
  await waitText(B.page, 'alice is calling (audio)...');
  const note = await desktop.waitFor((n) => n.summary === 'Incoming call', 'the incoming-call notification');
  assert.equal(note.body, 'alice is calling…');
  await shot(t, B.page, 'calls-01-b-ringing');

  await press(B.page, 'Accept');
  for (const app of [A, B]) await waitText(app.page, /\b0:0[2-9]\b/, { scope: panel });
  await shot(t, A.page, 'calls-02-a-active');
  await waitHearing(A, 880);
  await waitHearing(B, 440);

  await press(A.page, 'Mute');
  await control(A.page, 'Unmute', { scope: panel });
  await waitText(B.page, 'alice muted their microphone', { scope: panel });
  await shot(t, B.page, 'calls-02-b-peer-muted');
  await waitHearing(B, 440, { quiet: true });
  await waitHearing(A, 880);
  await press(A.page, 'Unmute');
  await waitText(B.page, 'alice muted their microphone', { scope: panel, gone: true });
  await waitHearing(B, 440);

  await press(A.page, 'End call');
  for (const app of [A, B]) {
    await waitText(app.page, /Voice call — \d/, { scope: messages });
    await waitText(app.page, 'End call', { gone: true });
  }
  await shot(t, B.page, 'calls-03-b-completed');
});

test('bob declines: "Voice call declined" on both; alice hangs up while it rings: cancelled at alice, missed at bob', async (t) => {
  const before = { a: (await callRows(A)).length, b: (await callRows(B)).length };
  await press(A.page, 'Audio call');
  await press(B.page, 'Decline');
  for (const app of [A, B]) await waitText(app.page, 'Voice call declined', { scope: messages });

  await press(A.page, 'Audio call');
  await waitText(B.page, 'alice is calling (audio)...');
  await press(A.page, 'End call');
  await waitText(A.page, 'Voice call cancelled', { scope: messages });
  await waitText(B.page, 'Missed voice call', { scope: messages });
  await waitText(B.page, 'alice is calling', { gone: true });
  await shot(t, B.page, 'calls-04-b-missed');
  assert.equal((await callRows(A)).length, before.a + 2);
  assert.equal((await callRows(B)).length, before.b + 2);
});

test('UDP dropped during a call: "Voice call lost — …" on both once the link is gone', async (t) => {
  await press(A.page, 'Audio call');
  await press(B.page, 'Accept');
  for (const app of [A, B]) await waitText(app.page, /\b0:0[1-9]\b/, { scope: panel });
  const nft = (...args) => execFileSync('nft', args);
  nft('add', 'table', 'inet', 'tw-calls');
  nft('add', 'chain', 'inet', 'tw-calls', 'out', '{ type filter hook output priority 0 ; }');
  nft('add', 'rule', 'inet', 'tw-calls', 'out', 'meta', 'l4proto', 'udp', 'drop');
  try {
    for (const app of [A, B]) await waitText(app.page, /Voice call lost — \d/, { scope: messages, timeout: 90000 });
    await shot(t, A.page, 'calls-05-a-lost');
    for (const [app, peer] of [[A, bob], [B, alice]]) {
      await waitInNet(app, 'the link to go', (n, id) => !n.context().connectedPeerIds.has(id), peer.peerId);
    }
    // bob offline for alice: the call control stays, unavailable, and says why.
    const call = await control(A.page, 'Audio call');
    assert.equal(await call.evaluate((el) => el.getAttribute('aria-disabled')), 'true');
    await call.hover();
    await waitText(A.page, 'bob is offline — a call can start once they are online');
    await shot(t, A.page, 'calls-06-a-call-unavailable');
    await call.click();
    assert.equal(await A.page.$(panel), null, 'a press starts no call');
  } finally {
    nft('delete', 'table', 'inet', 'tw-calls');
  }
});

test('the window captures the microphone only: a camera and the screen are refused even with devices present', async () => {
  const tries = await A.page.evaluate(async () => {
    const attempt = (fn) => fn().then((s) => { s.getTracks().forEach((t) => t.stop()); return 'granted'; }, (e) => e.name);
    return {
      audio: await attempt(() => navigator.mediaDevices.getUserMedia({ audio: true })),
      video: await attempt(() => navigator.mediaDevices.getUserMedia({ video: true })),
      both: await attempt(() => navigator.mediaDevices.getUserMedia({ audio: true, video: true })),
      screen: await attempt(() => navigator.mediaDevices.getDisplayMedia({ video: true })),
    };
  });
  assert.equal(tries.audio, 'granted');
  for (const kind of ['video', 'both', 'screen']) assert.equal(tries[kind], 'NotAllowedError', kind);
});
