import { Tooltip as BaseTooltip } from '@base-ui/react/tooltip';
import { cn } from './cn.js';

export const tooltipDelayMs = 400;

// The one provider at the root of the application: every tooltip opens after 400 ms.
export function TooltipProvider({ children }) {
  return <BaseTooltip.Provider delay={tooltipDelayMs}>{children}</BaseTooltip.Provider>;
}

export function Tooltip({ content, side = 'top', sideOffset = 6, className, children }) {
  if (content === undefined || content === null || content === '') return children;
  return (
    <BaseTooltip.Root>
      <BaseTooltip.Trigger render={children} />
      <BaseTooltip.Portal>
        <BaseTooltip.Positioner side={side} sideOffset={sideOffset} className="z-50">
          <BaseTooltip.Popup
            className={cn(
              'max-w-xs select-none rounded-md border border-border-subtle bg-surface-2 px-2 py-1 text-xs text-foreground shadow-md transition-[opacity,transform] duration-150',
              'data-[starting-style]:opacity-0 data-[ending-style]:opacity-0',
              'data-[side=top]:data-[starting-style]:translate-y-1 data-[side=bottom]:data-[starting-style]:-translate-y-1',
              'data-[side=left]:data-[starting-style]:translate-x-1 data-[side=right]:data-[starting-style]:-translate-x-1',
              className,
            )}
          >
            {content}
          </BaseTooltip.Popup>
        </BaseTooltip.Positioner>
      </BaseTooltip.Portal>
    </BaseTooltip.Root>
  );
}
