import { useEffect, useRef, useState } from 'react';
import { Mic, MicOff, Phone } from 'lucide-react';
import { IconButton } from '../ui/icon-button.jsx';
import { Identicon } from '../peer/Identicon.jsx';
import { formatElapsed } from './call-time.js';

export const audioOutputKey = 'tarnwick:audioOutputDeviceId';

function useElapsed(startedAt) {
  const [elapsed, setElapsed] = useState(null);
  useEffect(() => {
    setElapsed(null);
    if (startedAt == null) return undefined;
    const timer = setInterval(() => setElapsed(Date.now() - startedAt), 1000);
    return () => clearInterval(timer);
  }, [startedAt]);
  return elapsed;
}

// The running call, or the outgoing one while it rings. The remote audio
// plays only through this panel's element, so only while it is on screen.
export function CallPanel({ call, name, avatarKey, outputDeviceId, onToggleMute, onEnd }) {
  const audio = useRef(null);
  const elapsed = useElapsed(call.state === 'active' ? call.startedAt : null);

  useEffect(() => {
    const el = audio.current;
    if (!el) return;
    el.srcObject = call.remoteStream ?? null;
    if (outputDeviceId && typeof el.setSinkId === 'function') el.setSinkId(outputDeviceId).catch(() => {});
  }, [call.remoteStream, outputDeviceId]);

  let status = 'Connecting...';
  if (call.state === 'ringing' && call.direction === 'outgoing') status = 'Ringing...';
  else if (call.state === 'active' && call.startedAt != null) status = formatElapsed(elapsed ?? 0);

  const muteLabel = call.isMuted ? 'Unmute' : 'Mute';
  return (
    <div role="region" aria-label="Call" className="mx-3 my-2 flex flex-col items-center gap-2 rounded-lg border border-border-subtle bg-surface-1/90 p-4 font-mono">
      <Identicon publicKey={avatarKey} size={64} />
      <span className="text-xs font-semibold">{name}</span>
      <audio ref={audio} autoPlay hidden />
      <span className="text-xs text-text-subtle">{status}</span>
      {call.state === 'active' && call.remoteMuted && (
        <span role="status" className="flex items-center gap-1 text-xs text-warning">
          <MicOff className="size-3.5" aria-hidden="true" />
          {name} muted their microphone
        </span>
      )}
      <div className="flex gap-2">
        <IconButton label={muteLabel} variant="outline" onClick={onToggleMute}>
          {call.isMuted ? <MicOff /> : <Mic />}
        </IconButton>
        <IconButton label="End call" variant="destructive" onClick={onEnd}>
          <Phone className="rotate-[135deg]" />
        </IconButton>
      </div>
    </div>
  );
}
