import { cva } from 'class-variance-authority';
import { cn } from './cn.js';

// A badge is one short line: it neither wraps nor shrinks; the row it sits
// in makes room for it.
export const badgeVariants = cva(
  'inline-flex shrink-0 items-center gap-1 whitespace-nowrap rounded-full border px-1.5 py-px text-[10px] font-semibold leading-4 tracking-wide [&_svg]:size-3',
  {
    variants: {
      variant: {
        default: 'border-transparent bg-surface-2 text-text-subtle',
        outline: 'border-border-subtle bg-transparent text-text-subtle',
        accent: 'border-transparent bg-primary/15 text-primary',
        success: 'border-transparent bg-success/15 text-success',
        warning: 'border-transparent bg-warning/15 text-warning',
        danger: 'border-transparent bg-danger/15 text-danger',
      },
    },
    defaultVariants: { variant: 'default' },
  },
);

export function Badge({ className, variant, ...props }) {
  return <span data-slot="badge" className={cn(badgeVariants({ variant }), className)} {...props} />;
}

export function VersionBadge({ version, ...props }) {
  return <Badge {...props}>v{version}</Badge>;
}
