// A plain WebSocket opened by the page itself (so the page's content policy
// and network apply), driven from the test: frames out, frames in.
let nextId = 1;

// Opens ws to `url` inside the page and waits until it is open. Resolves
// with {send, next, frames, close, closed}:
//   send(frame)            an object (sent as JSON) or a text, as one frame
//   next(type, {timeout})  the first frame of that type not yet taken by next()
//   frames()               every frame received so far (parsed; unparsable ones as {raw})
//   close()                closes the socket
//   closed({timeout})      waits for the close: {code, reason}
export async function openPageSocket(page, url, { timeout = 15000 } = {}) {
  const id = nextId++;
  await page.evaluate((socketId, address, ms) => new Promise((resolve, reject) => {
    const all = (window.__e2eSockets ??= new Map());
    const ws = new WebSocket(address);
    const entry = { ws, frames: [], taken: new Set(), close: null };
    all.set(socketId, entry);
    const timer = setTimeout(() => reject(new Error(`socket to ${address} did not open`)), ms);
    ws.onopen = () => { clearTimeout(timer); resolve(); };
    ws.onerror = () => {};
    ws.onclose = (e) => {
      entry.close = { code: e.code, reason: e.reason };
      clearTimeout(timer);
      reject(new Error(`socket to ${address} closed (${e.code})`));
    };
    ws.onmessage = (e) => {
      let frame;
      try { frame = JSON.parse(e.data); } catch { frame = { raw: String(e.data) }; }
      entry.frames.push(frame);
    };
  }), id, url, timeout);

  const inPage = (fn, ...args) => page.evaluate(fn, id, ...args);
  return {
    send: (frame) => inPage((i, text) => window.__e2eSockets.get(i).ws.send(text), typeof frame === 'string' ? frame : JSON.stringify(frame)),
    frames: () => inPage((i) => window.__e2eSockets.get(i).frames),
    async next(type, { timeout: ms = 15000 } = {}) {
      const handle = await page.waitForFunction((i, t) => {
        const e = window.__e2eSockets.get(i);
        const at = e.frames.findIndex((f, n) => f.type === t && !e.taken.has(n));
        if (at < 0) return null;
        e.taken.add(at);
        return e.frames[at];
      }, { timeout: ms, polling: 50 }, id, type);
      return handle.jsonValue();
    },
    close: () => inPage((i) => window.__e2eSockets.get(i).ws.close()),
    async closed({ timeout: ms = 15000 } = {}) {
      const handle = await page.waitForFunction((i) => window.__e2eSockets.get(i).close, { timeout: ms, polling: 50 }, id);
      return handle.jsonValue();
    },
  };
}

// Registers a page socket with the node the way the app does: "register",
// then the "challenge" nonce signed by the page's own native command
// sign_key_exchange (the unlocked identity's key). Resolves with the nonce.
export async function registerFromPage(app, socket, { peerId, displayName = 'e2e', deviceId }) {
  const device = deviceId ?? (await app.page.evaluate(() => localStorage.getItem('tarnwick:device-id') ?? crypto.randomUUID()));
  await socket.send({ type: 'register', peerId, displayName, deviceId: device, protocolVersion: 2 });
  const { nonce } = await socket.next('challenge');
  const signed = await app.invoke('sign_key_exchange', { x25519PublicHex: nonce });
  if (!('ok' in signed)) throw new Error(`sign_key_exchange failed: ${signed.err}`);
  await socket.send({ type: 'challenge-response', signature: signed.ok });
  // The node answers every registration with the identity's device list.
  await socket.next('self-devices');
  return { nonce, deviceId: device };
}
