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
  document.addEventListener('tarnwick-ipc-request', function (e) {
    if (typeof e.detail !== 'string') return;
    if (bridge) bridge.invoke(e.detail);
    else queue.push(e.detail);
  });
  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.bridge;
    bridge.reply.connect(function (text) {
      document.dispatchEvent(new CustomEvent('tarnwick-ipc-reply', { detail: text }));
    });
    bridge.event.connect(function (text) {
      document.dispatchEvent(new CustomEvent('tarnwick-ipc-event', { detail: text }));
    });
    queue.splice(0).forEach(function (t) {
      bridge.invoke(t);
    });
  });
})();
