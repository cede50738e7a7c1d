import { memo } from 'react';
import { Bot, PhoneIncoming } from 'lucide-react';
import { StatusDot } from '../ui/status-dot.jsx';
import { cn } from '../ui/cn.js';
import { Identicon } from '../peer/Identicon.jsx';
import { presenceTone, unreachableNote, unreachableText } from './contact-list.js';

export const ContactRow = memo(function ContactRow({ peerId, name, self, presence, unreachable, bot, ringing, unread, selected, onSelect }) {
  const away = !unreachable && (presence === 'offline' || presence === 'away');
  return (
    <button
      type="button"
      onClick={() => onSelect(peerId)}
      aria-current={selected ? 'true' : undefined}
      className={cn(
        'flex w-full items-center gap-2 px-3 py-1.5 text-left text-xs hover:bg-surface-2',
        selected && 'bg-surface-3 hover:bg-surface-3',
        ringing && 'bg-success/15',
      )}
    >
      <span className="relative shrink-0">
        <Identicon publicKey={peerId} size={24} />
        <StatusDot
          tone={presenceTone(presence)}
          data-presence={presence}
          className={cn('absolute -right-0.5 -bottom-0.5 ring-2 ring-sidebar', presence === 'connecting' && 'animate-pulse')}
        />
      </span>
      <span className="flex min-w-0 flex-1 items-center gap-1">
        <span className={cn('truncate', unread > 0 && 'font-bold')}>
          {name}
          {self && ' (you)'}
        </span>
        {bot && <Bot className="size-3.5 shrink-0 text-text-subtle" role="img" aria-label="Bot" />}
        {away && <span className="shrink-0 text-text-subtle"> ({presence})</span>}
        {unreachable && (
          <span className="min-w-0 truncate text-warning" title={unreachableText(name)}>
            ({unreachableNote})
          </span>
        )}
        {ringing && <PhoneIncoming className="size-3.5 shrink-0 animate-pulse text-success" role="img" aria-label="Incoming call" />}
      </span>
      {unread > 0 && <span className="rounded-full bg-primary px-1.5 text-[10px] leading-4 font-semibold text-primary-foreground">{unread}</span>}
    </button>
  );
});
