import { useState } from 'react';
import { Trash2 } from 'lucide-react';
import { Button } from '../ui/button.jsx';

// What deleting a contact does, asked before it is done.
export const deleteContactQuestion = (name) => `Delete ${name} and this chat on both sides?`;

// The "Contact" section of the peer information, by the contact state
// ({status, direction} or none).
export function PeerContactActions({ state, name, onAdd, onAccept, onDecline, onDelete }) {
  const [confirming, setConfirming] = useState(false);
  if (!state) {
    return (
      <Button variant="outline" size="xs" onClick={onAdd}>
        Add contact
      </Button>
    );
  }
  if (state.status === 'pending' && state.direction === 'outgoing') {
    return <span className="text-xs text-warning">Request sent</span>;
  }
  if (state.status === 'pending' && state.direction === 'incoming') {
    return (
      <div className="flex gap-2">
        <Button size="xs" onClick={onAccept}>
          Accept
        </Button>
        <Button variant="outline" size="xs" onClick={onDecline}>
          Decline
        </Button>
      </div>
    );
  }
  if (state.status !== 'accepted') return null;
  return (
    <div className="flex items-center gap-2">
      <span className="text-xs text-success">Added</span>
      {confirming ? (
        <span role="group" aria-label={deleteContactQuestion(name)} className="flex flex-wrap items-center gap-1 text-xs">
          {deleteContactQuestion(name)}
          <Button variant="destructive" size="xs" onClick={onDelete}>
            Delete for both
          </Button>
          <Button variant="ghost" size="xs" onClick={() => setConfirming(false)}>
            Keep
          </Button>
        </span>
      ) : (
        <Button variant="outline" size="xs" onClick={() => setConfirming(true)}>
          <Trash2 /> Delete
        </Button>
      )}
    </div>
  );
}
