import { cn } from './cn.js';

// An on/off switch named by `label`.
export function Switch({ label, checked, onChange, className, children }) {
  return (
    <button
      type="button"
      role="switch"
      aria-label={label}
      aria-checked={checked}
      onClick={() => onChange(!checked)}
      className={cn(
        'relative inline-flex h-5 w-9 shrink-0 items-center rounded-full border border-border-subtle transition-colors outline-none focus-visible:ring-2 focus-visible:ring-ring/50',
        checked ? 'bg-primary' : 'bg-surface-2',
        className,
      )}
    >
      <span
        className={cn(
          'flex size-4 items-center justify-center rounded-full bg-background text-foreground shadow transition-transform [&_svg]:size-3',
          checked ? 'translate-x-4' : 'translate-x-0.5',
        )}
      >
        {children}
      </span>
    </button>
  );
}
