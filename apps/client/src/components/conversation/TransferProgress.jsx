import { Button } from '../ui/button.jsx';
import { cn } from '../ui/cn.js';

// Why a transfer stopped, in words, from its side (`transfer.direction`);
// `peer` names the other side. Each says what can be done.
export function transferEndText(transfer, peer = 'the peer') {
  const percent = Math.round((Number(transfer.progress) || 0) * 100);
  const at = `stopped at ${percent}%`;
  const receiving = transfer.direction === 'receive';
  switch (transfer.endReason) {
    // A receive the app went away under (closed, or crashed) cannot go on:
    // its chunks were in this run only.
    case 'closed':
      return 'ended: the app closed before the file was complete';
    case 'no-state':
      return `${at}: the device of ${peer} that was sending it no longer has it (it closed or restarted), so it cannot go on. Ask ${peer} to send it again.`;
    case 'file-modified':
      return receiving
        ? `${at}: the file changed on ${peer}'s side since it was offered. Ask ${peer} to send it again.`
        : `${at}: the file changed since you offered it. Send it again.`;
    case 'stalled':
      return `${at}: nothing came from ${peer} for a minute. Ask ${peer} to send it again.`;
    case 'save-failed':
      return `${at}: it could not be written into the save folder.`;
    case 'no-link':
      return `not accepted: ${peer} is not connected. Ask ${peer} to send it again.`;
    case 'not-contact':
      return `${at}: ${peer} is no longer a contact.`;
    case 'revoked':
      return `${at}: you took back ${peer}'s access to its folder. It goes on once you grant it again.`;
    case 'read-failed':
      return `${at}: the file could not be read here. Send it again.`;
    case 'sender-gone':
      return `${peer}'s copy ${at}: the device that was sending it closed or restarted, so it cannot go on. Send it again.`;
    case 'link-lost':
      return receiving
        ? `${at}: the link to ${peer} closed before anything came. Ask ${peer} to send it again.`
        : `${at}: the link to ${peer} closed. It goes on when ${peer} asks for it again, or send it again.`;
    default:
      return receiving ? `${at}. Ask ${peer} to send it again.` : `${at}. Send it again.`;
  }
}

export function transferLabel(transfer, peer) {
  const percent = Math.round((Number(transfer.progress) || 0) * 100);
  if (transfer.status === 'complete') return { percent, label: 'done' };
  if (transfer.status === 'error') return { percent, label: transferEndText(transfer, peer) };
  if (transfer.status === 'interrupted') return { percent, label: `paused ${percent}%` };
  return { percent, label: `${percent}%` };
}

/**
 * `onRetry` offers the file again from its path; `onSendAgain`, for a send
 * this device has no path of, lets the user pick it again.
 */
export function TransferProgress({ transfer, onRetry, onSendAgain, peerName }) {
  const { percent, label } = transferLabel(transfer, peerName);
  const bar = transfer.status === 'error' ? 'bg-danger' : transfer.status === 'interrupted' ? 'bg-warning' : 'bg-success';
  const failed = transfer.status === 'error';
  return (
    <div className="flex flex-wrap items-center gap-x-2 gap-y-1 text-[11px] text-text-subtle">
      <div
        role="progressbar"
        aria-valuenow={percent}
        aria-valuemin={0}
        aria-valuemax={100}
        className="h-1.5 w-32 overflow-hidden rounded-full bg-surface-2"
      >
        <div className={cn('h-full', bar)} style={{ width: `${Math.min(100, Math.max(0, percent))}%` }} />
      </div>
      <span role={failed ? 'status' : undefined} className={cn(failed && 'min-w-0 basis-full text-danger')}>
        {label}
      </span>
      {failed && onRetry && (
        <Button variant="outline" size="xs" onClick={onRetry}>
          Retry
        </Button>
      )}
      {failed && !onRetry && onSendAgain && (
        <Button variant="outline" size="xs" onClick={onSendAgain}>
          Send again
        </Button>
      )}
    </div>
  );
}
