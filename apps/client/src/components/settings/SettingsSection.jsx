import { cn } from '../ui/cn.js';

// One section of a settings tab under a small upper-case heading; `danger`
// draws the destructive box.
export function SettingsSection({ title, danger = false, className, children }) {
  return (
    <section
      aria-label={title}
      className={cn('flex flex-col gap-2', danger && 'rounded-lg border border-danger/50 p-3', className)}
    >
      <h3 className={cn('text-[11px] font-semibold tracking-wider uppercase', danger ? 'text-danger' : 'text-text-subtle')}>
        {title}
      </h3>
      {children}
    </section>
  );
}
