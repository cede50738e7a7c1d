import { useId, useState } from 'react';
import { Ban, Flag } from 'lucide-react';
import { Button } from '../ui/button.jsx';

export const maxReportReasonChars = 500;

// Blocking and reporting in the peer information. The reason is handed on
// as typed; the block list records "reported" for an empty one.
export function PeerBlockActions({ blocked, onBlock, onUnblock, onReportAndBlock }) {
  const [reporting, setReporting] = useState(false);
  const [reason, setReason] = useState('');
  const fieldId = useId();

  if (blocked) {
    return (
      <div className="flex items-center justify-between gap-2">
        <span className="flex items-center gap-1 text-xs text-danger">
          <Ban className="size-3.5" /> Blocked
        </span>
        <Button variant="outline" size="xs" onClick={onUnblock}>
          Unblock
        </Button>
      </div>
    );
  }
  if (reporting) {
    return (
      <div className="flex flex-col gap-2">
        <label htmlFor={fieldId} className="text-xs text-text-subtle">
          Reason (optional)
        </label>
        <textarea
          id={fieldId}
          rows={2}
          maxLength={maxReportReasonChars}
          placeholder="What are you reporting?"
          value={reason}
          onChange={(e) => setReason(e.target.value.slice(0, maxReportReasonChars))}
          className="w-full resize-none rounded-md border border-input bg-surface-1 px-2 py-1 text-xs text-foreground outline-none focus-visible:ring-2 focus-visible:ring-ring/50"
        />
        <div className="flex gap-2">
          <Button variant="destructive" size="xs" onClick={() => onReportAndBlock(reason)}>
            Report &amp; block
          </Button>
          <Button
            variant="ghost"
            size="xs"
            onClick={() => {
              setReporting(false);
              setReason('');
            }}
          >
            Cancel
          </Button>
        </div>
      </div>
    );
  }
  return (
    <div className="flex gap-2">
      <Button variant="outline" size="xs" onClick={onBlock}>
        <Ban /> Block
      </Button>
      <Button variant="outline" size="xs" onClick={() => setReporting(true)}>
        <Flag /> Report
      </Button>
    </div>
  );
}
