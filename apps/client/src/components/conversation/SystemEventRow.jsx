import { cn } from '../ui/cn.js';

export function SystemEventRow({ id, icon: Icon, text, time, tone = 'default' }) {
  return (
    <div id={`msg-${id}`} className="flex items-center justify-center gap-1.5 px-3 py-1 text-[11px] text-text-subtle outline-none focus-visible:ring-2 focus-visible:ring-ring/50 focus-visible:ring-inset">
      <Icon className="size-3.5" aria-hidden="true" />
      <span className={cn(tone === 'danger' && 'text-danger')}>{text}</span>
      <span className="text-[10px]">{time}</span>
    </div>
  );
}
