// The data channel between two windows, the way their links join them (two
// web engines, host candidates), with no application work on either end:
// the ceiling a benchmark of what crosses a link measures itself against.
// The benchmarks measure it between two bare web-engine windows
// (startBarePair, bench/bare-window.mjs), run by turns with the app's own
// windows so that both see the same load; any two objects with `.page` do.
//
// `total` bytes as messages of `messageBytes`, each handed to the channel as
// soon as less than `queueBytes` waits on it. `form` "binary" sends the bytes
// themselves; "chunk" the text a file chunk travels as (base64 in the JSON
// message), the same text every time; "json" a JSON text of `messageBytes`
// characters, which the receiving page parses, as it parses what a peer
// sends; "texts" the texts loadTexts() left in the sending page, in order
// (`total` and `messageBytes` unused), each parsed on arrival. Seconds from
// the first send to the last message in (both pages read the same wall
// clock).
import { loadavg } from 'node:os';
import { startBareWindow } from './bare-window.mjs';

// The one-minute load average, as the benchmarks print it beside a figure.
export const loadNow = () => `load ${loadavg()[0].toFixed(1)}`;

// Two bare windows: { from, to, stop() }.
export async function startBarePair() {
  const from = await startBareWindow();
  try {
    const to = await startBareWindow();
    return { from, to, stop: () => Promise.all([from.stop(), to.stop()]) };
  } catch (err) {
    await from.stop();
    throw err;
  }
}

// Leaves `texts` in the window's page for the "texts" form, handed over a
// few MiB at a time (one DevTools message each). -> their UTF-8 bytes.
export async function loadTexts(window, texts) {
  await window.page.evaluate(() => {
    window.__channelTexts = [];
  });
  let batch = [];
  let size = 0;
  let bytes = 0;
  const flush = async () => {
    if (batch.length > 0) await window.page.evaluate((list) => window.__channelTexts.push(...list), batch);
    batch = [];
    size = 0;
  };
  for (const text of texts) {
    batch.push(text);
    size += text.length;
    bytes += Buffer.byteLength(text);
    if (size >= 4 * 1048576) await flush();
  }
  await flush();
  return bytes;
}

// Joins the pages of two windows by a raw ordered data channel, as their
// links join them: once it is open, each page holds window.__raw = { pc,
// channel }.
export async function openRawChannel(from, to) {
  const offer = await from.page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    const channel = pc.createDataChannel('raw', { ordered: true });
    channel.binaryType = 'arraybuffer';
    window.__raw = { pc, channel, opened: new Promise((resolve) => (channel.onopen = resolve)) };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      const done = () => pc.iceGatheringState === 'complete' && resolve();
      pc.addEventListener('icegatheringstatechange', done);
      done();
    });
    return pc.localDescription.sdp;
  });
  const answer = await to.page.evaluate(async (sdp) => {
    const pc = new RTCPeerConnection();
    const arrived = new Promise((resolve) => {
      pc.ondatachannel = (e) => {
        e.channel.binaryType = 'arraybuffer';
        if (e.channel.readyState === 'open') resolve(e.channel);
        else e.channel.onopen = () => resolve(e.channel);
      };
    });
    window.__raw = { pc, arrived };
    await pc.setRemoteDescription({ type: 'offer', sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    await new Promise((resolve) => {
      const gathered = () => pc.iceGatheringState === 'complete' && resolve();
      pc.addEventListener('icegatheringstatechange', gathered);
      gathered();
    });
    return pc.localDescription.sdp;
  }, offer);
  await from.page.evaluate(async (sdp) => {
    const { pc, opened } = window.__raw;
    await pc.setRemoteDescription({ type: 'answer', sdp });
    await opened;
  }, answer);
  await to.page.evaluate(async () => {
    window.__raw.channel = await window.__raw.arrived;
  });
}

// Closes what openRawChannel opened.
export async function closeRawChannel(from, to) {
  await Promise.all([from, to].map((w) => w.page.evaluate(() => {
    window.__raw.pc.close();
    delete window.__raw;
  })));
}

export async function channelCeiling(from, to, { total = 0, form, queueBytes, messageBytes = 65536 }) {
  const count = form === 'texts' ? await from.page.evaluate(() => window.__channelTexts.length) : Math.ceil(total / messageBytes);
  await openRawChannel(from, to);
  await to.page.evaluate((n, parse) => {
    window.__raw.done = new Promise((resolve) => {
      let received = 0;
      window.__raw.channel.onmessage = (m) => {
        if (parse) JSON.parse(m.data);
        received += 1;
        if (received === n) resolve(performance.timeOrigin + performance.now());
      };
    });
  }, count, form === 'json' || form === 'texts');
  const t0 = await from.page.evaluate(async (n, kind, queue, size) => {
    const { channel } = window.__raw;
    let message;
    if (kind === 'json') {
      message = JSON.stringify({ type: 'bench', data: 'x'.repeat(size - 28) });
    } else if (kind !== 'texts') {
      const bytes = new Uint8Array(size);
      for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 31 + (i >> 8)) & 0xff;
      let text = '';
      for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode(...bytes.subarray(i, i + 8192));
      message = kind === 'binary' ? bytes : JSON.stringify({ type: 'file-chunk', fileId: '01J0000000000000000000000', chunkIndex: 1000, totalChunks: n, data: btoa(text) });
    }
    channel.bufferedAmountLowThreshold = queue / 2;
    const start = performance.timeOrigin + performance.now();
    for (let i = 0; i < n; i += 1) {
      if (channel.bufferedAmount > queue) await new Promise((r) => channel.addEventListener('bufferedamountlow', r, { once: true }));
      channel.send(kind === 'texts' ? window.__channelTexts[i] : message);
    }
    return start;
  }, count, form, queueBytes, messageBytes);
  const t1 = await to.page.evaluate(() => window.__raw.done);
  await closeRawChannel(from, to);
  return (t1 - t0) / 1000;
}
