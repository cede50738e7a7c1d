import { Phone, Video } from 'lucide-react';
import { Button } from '../ui/button.jsx';

export function IncomingCallBar({ name, mediaType, onAccept, onDecline }) {
  const Icon = mediaType === 'video' ? Video : Phone;
  return (
    <div role="status" className="flex w-full items-center gap-2 border-b border-success/40 bg-success/15 px-3 py-2 font-mono text-xs animate-pulse">
      <Icon className="size-4 shrink-0 text-success" aria-hidden="true" />
      <span className="min-w-0 flex-1 truncate">
        {name} is calling ({mediaType})...
      </span>
      <Button variant="success" size="sm" onClick={onAccept}>
        Accept
      </Button>
      <Button variant="outline" size="sm" onClick={onDecline}>
        Decline
      </Button>
    </div>
  );
}
