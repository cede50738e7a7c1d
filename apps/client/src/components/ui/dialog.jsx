import { forwardRef } from 'react';
import { X } from 'lucide-react';
import { IconButton } from './icon-button.jsx';
import { cn } from './cn.js';

/**
 * A modal dialog over a dimmed window: a card named `label`, headed by
 * `title` and a close button labelled `closeLabel`. The ref goes on the
 * dialog element (for focus handling); further props go there too.
 */
export const Dialog = forwardRef(function Dialog({ label, title, closeLabel, onClose, className, children, ...props }, ref) {
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-overlay/50 p-4">
      <div
        ref={ref}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        className={cn('flex w-full max-w-[20rem] flex-col gap-3 rounded-lg border border-border-subtle bg-card p-4 font-mono text-card-foreground shadow-lg', className)}
        {...props}
      >
        <div className="flex items-center justify-between">
          <h2 className="text-sm font-semibold">{title}</h2>
          <IconButton label={closeLabel} onClick={onClose}>
            <X />
          </IconButton>
        </div>
        {children}
      </div>
    </div>
  );
});
