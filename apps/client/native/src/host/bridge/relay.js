// The relay of the command bridge, injected by the desktop host into the
// isolated world of the top frame after qwebchannel.js. It carries the
// page's requests to the native bridge object over the web channel and the
// replies and framework events back as DOM events. It does nothing in a
// subframe or on any origin but the application's own, which the host
// writes, as a JSON string, over the placeholder below.
(function () {
  if (window.top !== window || location.origin !== __TARNWICK_ORIGIN__) return;
  var bridge = null;
  var queue = [];
  // A chunk request comes as two events, its chunk text and then its
  // request text (the page dispatches both at once).
  var chunk = null;
  function send(call) {
    if (!bridge) queue.push(call);
    else if (call.chunk === null) bridge.invoke(call.text);
    else bridge.invokeChunk(call.text, call.chunk);
  }
  document.addEventListener('tarnwick-ipc-request', function (e) {
    if (typeof e.detail === 'string') send({ text: e.detail, chunk: null });
  });
  document.addEventListener('tarnwick-ipc-chunk', function (e) {
    chunk = typeof e.detail === 'string' ? e.detail : null;
  });
  document.addEventListener('tarnwick-ipc-chunk-request', function (e) {
    var text = chunk;
    chunk = null;
    if (typeof e.detail === 'string' && text !== null) send({ text: e.detail, chunk: text });
  });
  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.bridge;
    bridge.reply.connect(function (text) {
      document.dispatchEvent(new CustomEvent('tarnwick-ipc-reply', { detail: text }));
    });
    bridge.chunkReply.connect(function (text, chunkText) {
      document.dispatchEvent(new CustomEvent('tarnwick-ipc-chunk-reply', { detail: chunkText }));
      document.dispatchEvent(new CustomEvent('tarnwick-ipc-reply', { detail: text }));
    });
    bridge.event.connect(function (text) {
      document.dispatchEvent(new CustomEvent('tarnwick-ipc-event', { detail: text }));
    });
    queue.splice(0).forEach(send);
  });
})();
