import { forwardRef } from 'react';
import { Button } from './button.jsx';
import { Tooltip } from './tooltip.jsx';

// A button showing only an icon: its label is the accessible name and the tooltip.
export const IconButton = forwardRef(function IconButton(
  { label, tooltipSide = 'top', variant = 'ghost', size = 'icon-sm', children, ...props },
  ref,
) {
  return (
    <Tooltip content={label} side={tooltipSide}>
      <Button ref={ref} aria-label={label} variant={variant} size={size} {...props}>
        {children}
      </Button>
    </Tooltip>
  );
});
