import { forwardRef } from 'react';
import { Button } from './button.jsx';
import { Tooltip } from './tooltip.jsx';

// A button showing only an icon: its label is the accessible name and the
// tooltip, unless `tooltip` says more (why it is unavailable, say).
export const IconButton = forwardRef(function IconButton(
  { label, tooltip, tooltipSide = 'top', variant = 'ghost', size = 'icon-sm', children, ...props },
  ref,
) {
  return (
    <Tooltip content={tooltip ?? label} side={tooltipSide}>
      <Button ref={ref} aria-label={label} variant={variant} size={size} {...props}>
        {children}
      </Button>
    </Tooltip>
  );
});
