import { Button } from '../ui/button.jsx';
import { cn } from '../ui/cn.js';

export function transferLabel(transfer) {
  const percent = Math.round((Number(transfer.progress) || 0) * 100);
  if (transfer.status === 'complete') return { percent, label: 'done' };
  // A receive the app went away under (closed, or crashed) cannot go on:
  // its chunks were in this run only.
  if (transfer.status === 'error' && transfer.endReason === 'closed') return { percent, label: 'ended: the app closed before the file was complete' };
  if (transfer.status === 'error') return { percent, label: 'error' };
  if (transfer.status === 'interrupted') return { percent, label: `paused ${percent}%` };
  return { percent, label: `${percent}%` };
}

export function TransferProgress({ transfer, onRetry }) {
  const { percent, label } = transferLabel(transfer);
  const bar = transfer.status === 'error' ? 'bg-danger' : transfer.status === 'interrupted' ? 'bg-warning' : 'bg-success';
  return (
    <div className="flex items-center gap-2 text-[11px] text-text-subtle">
      <div
        role="progressbar"
        aria-valuenow={percent}
        aria-valuemin={0}
        aria-valuemax={100}
        className="h-1.5 w-32 overflow-hidden rounded-full bg-surface-2"
      >
        <div className={cn('h-full', bar)} style={{ width: `${Math.min(100, Math.max(0, percent))}%` }} />
      </div>
      <span>{label}</span>
      {transfer.status === 'error' && onRetry && (
        <Button variant="outline" size="xs" onClick={onRetry}>
          Retry
        </Button>
      )}
    </div>
  );
}
