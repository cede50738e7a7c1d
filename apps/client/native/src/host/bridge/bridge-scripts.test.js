// The page scripts of the command bridge, as the host injects them: each
// into a fresh page, with its placeholder replaced the way the host does.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Script } from 'node:vm';
import { Window } from 'happy-dom';
import { describe, expect, it, vi } from 'vitest';

const source = (name) => readFileSync(join(import.meta.dirname, name), 'utf8');
const mainWorld = source('main-world.js');
const relay = source('relay.js');

const APP = 'https://app.test';
const KEY = 'k3y';

function page(url = `${APP}/index.html`) {
  return new Window({ url });
}
function injectMainWorld(win, key = KEY, testHooks = false) {
  win.eval(mainWorld.replace('__TARNWICK_KEY__', JSON.stringify(key)).replace('__TARNWICK_TEST_HOOKS__', String(testHooks)));
}
function injectRelay(win, origin = APP) {
  win.eval(relay.replace('__TARNWICK_ORIGIN__', JSON.stringify(origin)));
}
// What the isolated world sees of the native side: a web channel whose
// bridge object can reply and emit events, and a host that, told that
// requests wait, takes them from the relay's world a moment later (as its
// script runs there) and hands each to invoke or invokeChunk.
function fakeChannel(win) {
  const signal = () => {
    const fns = [];
    return { connect: (fn) => fns.push(fn), fire: (...texts) => fns.forEach((fn) => fn(...texts)) };
  };
  const invoke = vi.fn();
  const invokeChunk = vi.fn();
  const takeRequests = vi.fn(() =>
    setTimeout(() => {
      for (const [text, chunk] of win.__tarnwickTakeRequests()) {
        if (chunk === null) invoke(text);
        else invokeChunk(text, chunk);
      }
    }),
  );
  const bridge = { takeRequests, invoke, invokeChunk, reply: signal(), chunkReply: signal(), event: signal() };
  let ready;
  win.qt = { webChannelTransport: {} };
  win.QWebChannel = function (transport, onReady) {
    ready = () => onReady({ objects: { bridge } });
  };
  return { bridge, open: () => ready() };
}
const taken = () => new Promise((resolve) => setTimeout(resolve));
// The channel as qwebchannel.js is to the relay: a method call takes the
// next id, keeps its callback under it and sends the JSON text of its
// message; a response calls that callback and drops it. `sent` holds the
// texts sent, `ordinary` the chunk calls made through the method.
function modelChannel(win) {
  const sent = [];
  const ordinary = [];
  const web = {
    execId: 0,
    execCallbacks: {},
    send: (data) => sent.push(typeof data === 'string' ? data : JSON.stringify(data)),
    exec(data, callback) {
      data.id = web.execId++;
      web.execCallbacks[data.id] = callback;
      web.send(data);
    },
    respond(id) {
      web.execCallbacks[id](undefined);
      delete web.execCallbacks[id];
    },
  };
  const signal = () => ({ connect: () => {} });
  const method = (name) => (...args) => {
    if (name === 'invokeChunk') ordinary.push(args);
    web.exec({ type: 6, object: 'bridge', method: name, args }, () => {});
  };
  web.objects = {
    bridge: { __id__: 'bridge', invoke: method('invoke'), invokeChunk: method('invokeChunk'), takeRequests: method('takeRequests'), reply: signal(), chunkReply: signal(), event: signal() },
  };
  win.qt = { webChannelTransport: {} };
  win.QWebChannel = function (transport, onReady) {
    onReady(web);
  };
  return { web, sent, ordinary };
}
function requests(win) {
  const seen = [];
  win.document.addEventListener('tarnwick-ipc-request', (e) => seen.push(JSON.parse(e.detail)));
  return seen;
}
const reply = (win, message) =>
  win.document.dispatchEvent(new win.CustomEvent('tarnwick-ipc-reply', { detail: JSON.stringify(message) }));

describe('bridge page scripts', () => {
  it('are plain scripts that parse as they are shipped', () => {
    for (const text of [mainWorld, relay]) expect(() => new Script(text)).not.toThrow();
  });

  it('main world: invoke sends the request with the key and settles on its reply', async () => {
    const win = page();
    const sent = requests(win);
    injectMainWorld(win);
    const ipc = win.__TARNWICK_IPC__;
    const first = ipc.invoke('db_mark_delivered', { id: 'm1', status: 2 });
    const second = ipc.invoke('has_identity');
    expect(sent).toEqual([
      { id: 1, cmd: 'db_mark_delivered', args: { id: 'm1', status: 2 }, key: KEY },
      { id: 2, cmd: 'has_identity', args: {}, key: KEY },
    ]);
    // The call is named before its arguments: a request whose arguments
    // the host cannot read is still answered by its id.
    expect(sent.map((r) => Object.keys(r))).toEqual([['id', 'key', 'cmd', 'args'], ['id', 'key', 'cmd', 'args']]);
    // Replies may come in any order; a reply for no pending call is dropped.
    reply(win, { id: 2, ok: true });
    reply(win, { id: 1, err: 'Command x not found' });
    reply(win, { id: 9, ok: 'stray' });
    await expect(second).resolves.toBe(true);
    await expect(first).rejects.toBe('Command x not found');
  });

  it('main world: arguments JSON cannot hold reject the call and send nothing', async () => {
    const win = page();
    const sent = requests(win);
    injectMainWorld(win);
    const cycle = {};
    cycle.self = cycle;
    await expect(win.__TARNWICK_IPC__.invoke('x', cycle)).rejects.toThrow();
    await expect(win.__TARNWICK_IPC__.invoke('x', { n: 1n })).rejects.toThrow();
    expect(sent).toEqual([]);
    // The ids go on; the calls that rejected left nothing waiting.
    const next = win.__TARNWICK_IPC__.invoke('y');
    expect(sent.map((r) => r.id)).toEqual([3]);
    reply(win, { id: 3, ok: 'y' });
    await expect(next).resolves.toBe('y');
  });

  it('main world: the bridge cannot be replaced, and a second injection keeps the first', () => {
    const win = page();
    injectMainWorld(win);
    const ipc = win.__TARNWICK_IPC__;
    expect(Object.isFrozen(ipc)).toBe(true);
    // A page script can neither overwrite nor delete it.
    win.eval("window.__TARNWICK_IPC__ = { invoke: function () { return 'hijacked'; } }; delete window.__TARNWICK_IPC__;");
    expect(win.__TARNWICK_IPC__).toBe(ipc);
    injectMainWorld(win, 'other', true);
    const sent = requests(win);
    ipc.invoke('x');
    expect(sent[0].key).toBe(KEY);
    expect(ipc.testHooks).toBe(false);
  });

  it('main world: tells the interface to expose its test hooks only when the host says so', () => {
    const hooked = page();
    injectMainWorld(hooked, KEY, true);
    expect(hooked.__TARNWICK_IPC__.testHooks).toBe(true);
    const plain = page();
    injectMainWorld(plain);
    expect(plain.__TARNWICK_IPC__.testHooks).toBe(false);
  });

  it('main world: events reach their listeners until they unlisten; a throwing listener does not stop the rest', () => {
    const win = page();
    injectMainWorld(win);
    const errors = vi.spyOn(win.console, 'error').mockImplementation(() => {});
    const got = [];
    const stop = win.__TARNWICK_IPC__.listen('drag-drop', (e) => got.push(e));
    win.__TARNWICK_IPC__.listen('drag-drop', () => {
      throw new Error('listener failed');
    });
    const emit = (event, payload) =>
      win.document.dispatchEvent(new win.CustomEvent('tarnwick-ipc-event', { detail: JSON.stringify({ event, payload }) }));
    emit('drag-drop', { type: 'enter', paths: ['/a'] });
    emit('other', {});
    stop();
    emit('drag-drop', { type: 'leave' });
    expect(got).toEqual([{ event: 'drag-drop', payload: { type: 'enter', paths: ['/a'] } }]);
    expect(errors).toHaveBeenCalledTimes(2);
  });

  it('main world: events whose detail is not text are ignored', async () => {
    const win = page();
    injectMainWorld(win);
    const call = win.__TARNWICK_IPC__.invoke('x');
    win.document.dispatchEvent(new win.CustomEvent('tarnwick-ipc-reply', { detail: { id: 1, ok: 'object' } }));
    reply(win, { id: 1, ok: 'text' });
    await expect(call).resolves.toBe('text');
  });

  it('relay: carries requests queued before the channel opens and those after, and brings replies and events back', async () => {
    const win = page();
    const channel = fakeChannel(win);
    injectRelay(win);
    const send = (text) => win.document.dispatchEvent(new win.CustomEvent('tarnwick-ipc-request', { detail: text }));
    send('{"id":1}');
    send({ not: 'text' });
    await taken();
    expect(channel.bridge.takeRequests).not.toHaveBeenCalled();
    channel.open();
    send('{"id":2}');
    await taken();
    expect(channel.bridge.invoke.mock.calls).toEqual([['{"id":1}'], ['{"id":2}']]);

    const back = [];
    win.document.addEventListener('tarnwick-ipc-reply', (e) => back.push(['reply', e.detail]));
    win.document.addEventListener('tarnwick-ipc-event', (e) => back.push(['event', e.detail]));
    channel.bridge.reply.fire('{"id":1,"ok":null}');
    channel.bridge.event.fire('{"event":"drag-drop"}');
    expect(back).toEqual([
      ['reply', '{"id":1,"ok":null}'],
      ['event', '{"event":"drag-drop"}'],
    ]);
  });

  it('relay: a short request goes straight over the channel; a long one waits to be taken, and those after it wait behind it, in order', async () => {
    const win = page();
    const channel = fakeChannel(win);
    injectRelay(win);
    channel.open();
    const send = (text) => win.document.dispatchEvent(new win.CustomEvent('tarnwick-ipc-request', { detail: text }));
    const sendChunk = (text, chunk) => {
      win.document.dispatchEvent(new win.CustomEvent('tarnwick-ipc-chunk', { detail: chunk }));
      win.document.dispatchEvent(new win.CustomEvent('tarnwick-ipc-chunk-request', { detail: text }));
    };
    const calls = [];
    channel.bridge.invoke.mockImplementation((text) => calls.push(text));
    channel.bridge.invokeChunk.mockImplementation((text, chunk) => calls.push(`${text}|${chunk}`));
    const long = `{"id":2,"args":{"val":"a \\"quoted\\" \\\\ caf\u00e9 ${'x'.repeat(20000)}"}}`;

    send('{"id":1}');
    expect(calls).toEqual(['{"id":1}']);
    send(long);
    sendChunk('{"id":3}', 'QUJD');
    send('{"id":4}');
    expect(channel.bridge.takeRequests).toHaveBeenCalledTimes(1);
    expect(calls).toEqual(['{"id":1}']);
    await taken();
    expect(calls).toEqual(['{"id":1}', long, '{"id":3}|QUJD', '{"id":4}']);
    // Taken, they are gone, and with none waiting a short one goes straight again.
    expect(win.__tarnwickTakeRequests()).toEqual([]);
    sendChunk('{"id":5}', 'REVG');
    expect(calls.at(-1)).toBe('{"id":5}|REVG');
    send(long);
    expect(channel.bridge.takeRequests).toHaveBeenCalledTimes(2);
    await taken();
    expect(calls.at(-1)).toBe(long);
    // A short request with a long chunk beside it goes straight too, and
    // waits behind a long one like any other.
    const chunk = 'QUJD'.repeat(5000);
    sendChunk('{"id":6}', chunk);
    expect(calls.at(-1)).toBe(`{"id":6}|${chunk}`);
    send(long);
    sendChunk('{"id":7}', chunk);
    expect(calls.at(-1)).toBe(`{"id":6}|${chunk}`);
    expect(channel.bridge.takeRequests).toHaveBeenCalledTimes(3);
    await taken();
    expect(calls.slice(-2)).toEqual([long, `{"id":7}|${chunk}`]);
  });

  it('relay: a take hands over a few MiB at most, and the rest comes with the next, in order', async () => {
    const win = page();
    const channel = fakeChannel(win);
    injectRelay(win);
    channel.open();
    const takes = [];
    channel.bridge.takeRequests.mockImplementation(() =>
      setTimeout(() => {
        const taken = win.__tarnwickTakeRequests();
        takes.push(taken.map(([text]) => text));
        for (const [text, chunk] of taken) channel.bridge.invokeChunk(text, chunk);
      }),
    );
    // Chunks of 3 MiB, waiting behind a long request.
    const chunk = 'QUJD'.repeat(768 * 1024);
    win.document.dispatchEvent(new win.CustomEvent('tarnwick-ipc-request', { detail: `{"id":0,"v":"${'x'.repeat(20000)}"}` }));
    for (const id of [1, 2, 3]) {
      win.document.dispatchEvent(new win.CustomEvent('tarnwick-ipc-chunk', { detail: chunk }));
      win.document.dispatchEvent(new win.CustomEvent('tarnwick-ipc-chunk-request', { detail: `{"id":${id}}` }));
    }
    await taken();
    await taken();
    expect(takes.map((take) => take.map((text) => JSON.parse(text).id))).toEqual([[0, 1, 2], [3]]);
    expect(channel.bridge.invokeChunk.mock.calls.map(([text]) => JSON.parse(text).id)).toEqual([0, 1, 2, 3]);
  });

  it('relay: writes a chunk call\'s message as the channel would, but one whose chunk holds a quote, a backslash or a surrogate goes as any call', () => {
    const win = page();
    const { web, sent, ordinary } = modelChannel(win);
    injectRelay(win);
    const bytes = Uint8Array.from({ length: 65536 }, (_, i) => (i * 31 + (i >> 8)) & 0xff);
    const base64 = (n) => btoa(String.fromCharCode(...bytes.subarray(0, n)));
    // A request that needs escaping of its own, beside chunks of every
    // padding and symbol, an empty one, and ones that are no base64 (the
    // control characters, which the message carries unescaped, are left to
    // the end-to-end test: what the host reads of them).
    const request = '{"id":1,"args":{"path":"/s/caf\u00e9 \\"q\\" \\\\ \ud83d\ude00"}}';
    const chunks = [base64(65536), base64(65535), base64(65534), '', 'QU\u00e9\u2028\u007f', 'QU\ud83d\ude00', 'QU\ud800', 'QU"D', 'QU\\D', '"', '\\'];
    for (const chunk of chunks) {
      win.document.dispatchEvent(new win.CustomEvent('tarnwick-ipc-chunk', { detail: chunk }));
      win.document.dispatchEvent(new win.CustomEvent('tarnwick-ipc-chunk-request', { detail: request }));
    }
    const plain = chunks.filter((c) => !/["\\\ud800-\udfff]/.test(c));
    expect(ordinary).toEqual(chunks.filter((c) => !plain.includes(c)).map((c) => [request, c]));
    // The text the channel would have sent, to the character, in order.
    const expected = chunks.map((c, id) => JSON.stringify({ type: 6, object: 'bridge', method: 'invokeChunk', args: [request, c], id }));
    expect(sent).toEqual(expected);
    // Each call's answer finds its callback and leaves none behind; the
    // ids go on for every other call.
    for (let id = 0; id < chunks.length; id += 1) web.respond(id);
    expect(web.execCallbacks).toEqual({});
    win.document.dispatchEvent(new win.CustomEvent('tarnwick-ipc-request', { detail: '{"id":2}' }));
    expect(JSON.parse(sent.at(-1))).toEqual({ type: 6, object: 'bridge', method: 'invoke', args: ['{"id":2}'], id: chunks.length });
  });

  it('relay: does nothing on another origin', async () => {
    const win = page('https://elsewhere.test/');
    const channel = fakeChannel(win);
    const opened = vi.spyOn(win, 'QWebChannel');
    injectRelay(win);
    expect(opened).not.toHaveBeenCalled();
    win.document.dispatchEvent(new win.CustomEvent('tarnwick-ipc-request', { detail: '{}' }));
    await taken();
    expect(channel.bridge.invoke).not.toHaveBeenCalled();
    expect(win.__tarnwickTakeRequests).toBeUndefined();
  });

  it('both ends together: a call goes through the relay and its answer comes back', async () => {
    const win = page();
    const channel = fakeChannel(win);
    injectMainWorld(win);
    injectRelay(win);
    channel.bridge.invoke.mockImplementation((text) => {
      const { id, cmd, key } = JSON.parse(text);
      channel.bridge.reply.fire(JSON.stringify(key === KEY ? { id, ok: `ran ${cmd}` } : { id, err: 'no key' }));
    });
    const call = win.__TARNWICK_IPC__.invoke('is_unlocked', {});
    channel.open();
    await expect(call).resolves.toBe('ran is_unlocked');
  });

  it('both ends together: a chunk travels beside its request text each way, in the order the calls were made', async () => {
    const win = page();
    const channel = fakeChannel(win);
    injectMainWorld(win);
    injectRelay(win);
    const written = [];
    channel.bridge.invokeChunk.mockImplementation((text, chunk) => {
      const { id, cmd, args, key } = JSON.parse(text);
      if (key !== KEY) return channel.bridge.chunkReply.fire(JSON.stringify({ id, err: 'no key' }), '');
      if (cmd === 'read_file_chunk') return channel.bridge.chunkReply.fire(JSON.stringify({ id, chunk: true }), `b64@${args.offset}`);
      written.push([args, chunk]);
      return channel.bridge.chunkReply.fire(JSON.stringify({ id, ok: null }), '');
    });
    const ipc = win.__TARNWICK_IPC__;
    // Queued before the channel opens, then carried in order.
    const saves = [0, 1, 2].map((i) => ipc.invokeChunk('save_file_chunk', { path: '/s/t', chunkBase64: `QQ${i}=`, append: i > 0, baseDir: '/s' }));
    const read = ipc.invokeChunk('read_file_chunk', { path: '/f', offset: 65536, length: 65536 });
    channel.open();
    await expect(Promise.all(saves)).resolves.toEqual([null, null, null]);
    await expect(read).resolves.toBe('b64@65536');
    expect(written).toEqual([0, 1, 2].map((i) => [{ path: '/s/t', append: i > 0, baseDir: '/s' }, `QQ${i}=`]));
    expect(channel.bridge.invoke).not.toHaveBeenCalled();
    // Another command goes the ordinary way; a failing chunk call rejects with its text.
    channel.bridge.invoke.mockImplementation((text) => channel.bridge.reply.fire(JSON.stringify({ id: JSON.parse(text).id, ok: 1 })));
    await expect(ipc.invokeChunk('stat_file', { path: '/f' })).resolves.toBe(1);
    channel.bridge.invokeChunk.mockImplementation((text) =>
      channel.bridge.chunkReply.fire(JSON.stringify({ id: JSON.parse(text).id, err: 'file is not user-authorized' }), ''),
    );
    await expect(ipc.invokeChunk('read_file_chunk', { path: '/x', offset: 0, length: 1 })).rejects.toBe('file is not user-authorized');
  });
});
