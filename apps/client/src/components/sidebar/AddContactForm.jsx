import { useId, useState } from 'react';
import { ArrowLeft } from 'lucide-react';
import { useNetwork } from '../../lib/protocol/network-context.js';
import { normalizePeerId } from '../../lib/net/peer-id.js';
import { Button } from '../ui/button.jsx';
import { IconButton } from '../ui/icon-button.jsx';
import { Input } from '../ui/input.jsx';
import { cn } from '../ui/cn.js';
import { isPeerIdInput } from './contact-list.js';

// A request is sent for the id in lower case: peer ids are lower-case hex, and
// an id typed in capitals would make a contact that never matches its peer.
export function AddContactForm({ onClose }) {
  const { sendContactRequest } = useNetwork();
  const [text, setText] = useState('');
  const fieldId = useId();
  const hintId = useId();
  const trimmed = text.trim();
  const valid = isPeerIdInput(trimmed);
  const invalid = trimmed !== '' && !valid;

  const send = () => {
    if (!valid) return;
    sendContactRequest(normalizePeerId(trimmed));
    onClose();
  };

  return (
    <div className="flex flex-col gap-3 p-3">
      <div className="flex items-center gap-2">
        <IconButton label="Back" size="icon-xs" onClick={onClose}>
          <ArrowLeft />
        </IconButton>
        <h2 className="text-sm font-semibold">Add contact</h2>
      </div>
      <div className="flex flex-col gap-1">
        <label htmlFor={fieldId} className="text-xs text-text-subtle">
          Peer ID
        </label>
        <Input
          id={fieldId}
          autoFocus
          value={text}
          placeholder="64-char hex peer ID"
          aria-invalid={invalid}
          aria-describedby={hintId}
          spellCheck={false}
          autoComplete="off"
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              send();
            }
          }}
          className={cn('font-mono text-xs', invalid && 'border-danger text-danger focus-visible:ring-danger/50')}
        />
        <p id={hintId} className={cn('text-[11px]', invalid ? 'text-danger' : 'text-text-subtle')}>
          {invalid ? 'Invalid peer ID (must be 64 hex characters)' : "The peer's hexadecimal public key"}
        </p>
      </div>
      <Button size="sm" disabled={!valid} onClick={send}>
        Send request
      </Button>
    </div>
  );
}
