import { cva } from 'class-variance-authority';
import { cn } from './cn.js';

const dotVariants = cva('inline-block shrink-0 rounded-full', {
  variants: {
    tone: { success: 'bg-success', warning: 'bg-warning', danger: 'bg-danger', neutral: 'bg-neutral' },
    size: { sm: 'size-2', md: 'size-3' },
  },
  defaultVariants: { tone: 'neutral', size: 'sm' },
});

export function StatusDot({ tone, size, className, ...props }) {
  return <span aria-hidden="true" className={cn(dotVariants({ tone, size }), className)} {...props} />;
}
