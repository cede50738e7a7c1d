// The relay of the command bridge, injected by the desktop host into the
// isolated world of the top frame after qwebchannel.js. It carries the
// page's requests to the native bridge object and the replies and framework
// events back as DOM events. It does nothing in a subframe or on any origin
// but the application's own, which the host writes, as a JSON string, over
// the placeholder below.
//
// A request goes as an argument of a call on the web channel (invoke, or
// invokeChunk with its chunk text beside it) when its text is short and
// none waits before it. A longer one waits here, and those made after it
// wait behind it, until the host takes them: told once over the channel
// that some wait (takeRequests), it calls __tarnwickTakeRequests() in this
// world, which hands over every one waiting, in order, as pairs [request
// text, chunk text or null]. A script's result reaches the host as its
// strings; on the channel a request's JSON text, inside the channel's own
// JSON message, is read by Qt a character at a time into a new string for
// its quotes and backslashes, in this process and again in the host's,
// which for a text of a few hundred KiB (a page of changes to apply) costs
// more than the second round trip a take makes. A file chunk's base64,
// with nothing to unescape, goes beside a short request on the channel:
// saves taken from here while others were on their way passed at a third
// of the rate they pass on the channel. (The host gets the taken
// ones and the calls made after the take in that order: both come over
// the frame's one channel.)
//
// A chunk call's message on the channel is written here, as qwebchannel.js
// writes it (the next call id, its callback kept under it), but around the
// chunk text: JSON.stringify would go over the chunk's 87 KB a character at
// a time looking for ones to escape, the most time of any script of the
// receiving page in a transfer. Base64 has none. A chunk text with a
// quote or a backslash (which would end it or change what follows) or a
// UTF-16 surrogate (the host reads a lone one written raw otherwise than
// escaped) goes as any call; the control characters, which the host reads
// as themselves either way, do not need it. The test for surrogates costs
// nothing on a text of Latin-1 alone, which base64 is.
(function () {
  if (window.top !== window || location.origin !== __TARNWICK_ORIGIN__) return;
  var longText = 16384;
  var takeText = 4194304;
  var web = null;
  var bridge = null;
  var waiting = [];
  var told = false;
  // A chunk request comes as two events, its chunk text and then its
  // request text (the page dispatches both at once).
  var chunk = null;
  function tell() {
    if (!bridge || told || waiting.length === 0) return;
    told = true;
    bridge.takeRequests();
  }
  function ignore() {}
  var surrogate = /[\ud800-\udfff]/;
  function invokeChunk(text, chunkText) {
    var byHand = chunkText.indexOf('"') === -1 && chunkText.indexOf('\\') === -1 && !surrogate.test(chunkText) &&
      typeof web.send === 'function' && typeof web.execCallbacks === 'object' && typeof web.execId === 'number';
    if (!byHand) {
      bridge.invokeChunk(text, chunkText);
      return;
    }
    // The answer says nothing (the reply comes as a signal), but its
    // callback must be there for the channel to take it.
    var id = web.execId++;
    web.execCallbacks[id] = ignore;
    web.send('{"type":6,"object":' + JSON.stringify(bridge.__id__) + ',"method":"invokeChunk","args":[' +
      JSON.stringify(text) + ',"' + chunkText + '"],"id":' + id + '}');
  }
  function send(text, chunkText) {
    if (bridge && waiting.length === 0 && text.length <= longText) {
      if (chunkText === null) bridge.invoke(text);
      else invokeChunk(text, chunkText);
      return;
    }
    waiting.push([text, chunkText]);
    tell();
  }
  // A take hands over the requests waiting up to a few MiB of text (at
  // least one), so that a backlog of file chunks never makes one message
  // of tens of MiB; the host is told again for the rest.
  Object.defineProperty(window, '__tarnwickTakeRequests', {
    value: function () {
      var count = 0;
      var size = 0;
      while (count < waiting.length && (count === 0 || size < takeText)) {
        size += waiting[count][0].length + (waiting[count][1] === null ? 0 : waiting[count][1].length);
        count += 1;
      }
      told = false;
      var taken = waiting.splice(0, count);
      tell();
      return taken;
    },
  });
  document.addEventListener('tarnwick-ipc-request', function (e) {
    if (typeof e.detail === 'string') send(e.detail, null);
  });
  document.addEventListener('tarnwick-ipc-chunk', function (e) {
    chunk = typeof e.detail === 'string' ? e.detail : null;
  });
  document.addEventListener('tarnwick-ipc-chunk-request', function (e) {
    var text = chunk;
    chunk = null;
    if (typeof e.detail === 'string' && text !== null) send(e.detail, text);
  });
  new QWebChannel(qt.webChannelTransport, function (channel) {
    web = channel;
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
    tell();
  });
})();
