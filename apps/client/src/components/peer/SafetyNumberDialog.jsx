import { useEffect, useState } from 'react';
import { Dialog } from '../ui/dialog.jsx';
import { Identicon } from './Identicon.jsx';
import { computeSafetyNumber } from './safety-number.js';

function rowsOfThree(number) {
  const groups = number.split(' ');
  const rows = [];
  for (let i = 0; i < groups.length; i += 3) rows.push(groups.slice(i, i + 3).join(' '));
  return rows;
}

export function SafetyNumberDialog({ localKey, remoteKey, remoteName, onClose }) {
  const [computed, setComputed] = useState(null);

  useEffect(() => {
    let live = true;
    computeSafetyNumber(localKey, remoteKey).then(
      (number) => live && setComputed({ localKey, remoteKey, number }),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [localKey, remoteKey]);

  // a number computed for other keys is never shown, not even for a moment
  const number = computed && computed.localKey === localKey && computed.remoteKey === remoteKey ? computed.number : '';

  return (
    <Dialog label="Safety Number" title="Safety Number" closeLabel="Close" onClose={onClose}>
      <p className="text-xs text-text-subtle">
        Compare this number with <strong className="text-foreground">{remoteName}</strong> using a separate channel
        (in person, phone, etc). If the numbers match, the connection is secure.
      </p>
      <div className="flex items-start justify-center gap-6">
        <figure className="flex flex-col items-center gap-1">
          <Identicon publicKey={localKey} size={32} />
          <figcaption className="text-[10px] text-text-subtle">you</figcaption>
        </figure>
        <figure className="flex flex-col items-center gap-1">
          <Identicon publicKey={remoteKey} size={32} />
          <figcaption className="max-w-24 truncate text-[10px] text-text-subtle">{remoteName}</figcaption>
        </figure>
      </div>
      <div data-testid="safety-number" className="min-h-[5.5rem] rounded-md border border-border-subtle p-3 text-center text-sm tracking-widest">
        {number && rowsOfThree(number).map((row, i) => <div key={i}>{row}</div>)}
      </div>
      <p className="text-center text-[10px] text-text-subtle">Both peers see the same number for the same conversation.</p>
    </Dialog>
  );
}
