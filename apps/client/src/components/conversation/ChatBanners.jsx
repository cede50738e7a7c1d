import { FolderOpen, ShieldAlert, WifiOff } from 'lucide-react';
import { Button } from '../ui/button.jsx';
import { Tooltip } from '../ui/tooltip.jsx';
import { CallPanel } from '../calls/CallPanel.jsx';
import { IncomingCallBar } from '../calls/IncomingCallBar.jsx';
import { unreachableText } from '../sidebar/contact-list.js';

function Banner({ tone = 'warning', children }) {
  const look = tone === 'warning' ? 'border-warning/40 bg-warning/10' : 'border-border-subtle bg-surface-1';
  return <div className={`flex items-center gap-2 border-b px-3 py-1.5 font-mono text-xs ${look}`}>{children}</div>;
}

/**
 * What stands between the header and the messages: a peer online that no
 * link reaches yet, key changes, rotations, the call with this peer, the
 * call error and shared folders. `call`: the
 * call with this peer (or null) with `callName`/`callAvatar`; `callContext`
 * the call operations.
 */
export function ChatBanners({
  peerName,
  keyWarning,
  rotations,
  onVerify,
  onAcknowledgeKey,
  onAcknowledgeRotation,
  call,
  callName,
  callAvatar,
  callContext,
  outputDeviceId,
  hasShares,
  onBrowse,
  unreachable,
}) {
  const ringingIn = call?.state === 'ringing' && call.direction === 'incoming';
  return (
    <>
      {unreachable && (
        <Banner>
          <WifiOff className="size-4 shrink-0 text-warning" aria-hidden="true" />
          <span role="status" className="flex-1">
            {unreachableText(peerName)}
          </span>
        </Banner>
      )}
      {keyWarning && (
        <Banner>
          <ShieldAlert className="size-4 shrink-0 text-warning" aria-hidden="true" />
          <span className="flex-1">{peerName}'s encryption key has changed</span>
          <Button variant="warning" size="xs" onClick={onVerify}>
            verify
          </Button>
          <Button variant="outline" size="xs" onClick={onAcknowledgeKey}>
            acknowledge
          </Button>
        </Banner>
      )}
      {rotations.map((notice, i) => (
        <Banner key={`${notice.newPeerId}:${i}`}>
          <span className="flex-1">
            {peerName} rotated their identity keys (new ID: {String(notice.newPeerId).slice(0, 8)}...)
          </span>
          <Button variant="outline" size="xs" onClick={() => onAcknowledgeRotation(notice.oldPeerId)}>
            acknowledge
          </Button>
        </Banner>
      ))}
      {ringingIn && <IncomingCallBar name={callName} mediaType={call.mediaType ?? 'audio'} onAccept={callContext.answerCall} onDecline={callContext.declineCall} />}
      {call && !ringingIn && (
        <CallPanel
          call={call}
          name={callName}
          avatarKey={callAvatar}
          outputDeviceId={outputDeviceId}
          onToggleMute={callContext.toggleMute}
          onEnd={callContext.endCall}
        />
      )}
      {callContext.callError && (
        <p role="alert" className="border-b border-danger/30 bg-danger/10 px-3 py-1.5 font-mono text-xs text-danger">
          {callContext.callError}
        </p>
      )}
      {hasShares && (
        <Banner tone="default">
          <FolderOpen className="size-4 shrink-0 text-text-subtle" aria-hidden="true" />
          <span className="flex-1">{peerName} is sharing folders with you</span>
          <Tooltip content="Browse shared folders">
            <Button variant="outline" size="xs" onClick={onBrowse}>
              Browse
            </Button>
          </Tooltip>
        </Banner>
      )}
    </>
  );
}
