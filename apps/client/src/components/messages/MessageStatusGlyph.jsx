import { Tooltip } from '../ui/tooltip.jsx';

const GLYPHS = {
  read: { glyph: '✓✓', colour: 'text-info', tooltip: 'Read by recipient' },
  delivered: { glyph: '✓✓', colour: 'text-success', tooltip: 'Delivered to peer' },
  sent: { glyph: '✓', colour: 'text-text-subtle', tooltip: 'Sent to network' },
  queued: { glyph: '●', colour: 'text-warning', tooltip: 'Queued — peer is offline' },
  failed: { glyph: '✗', colour: 'text-danger', tooltip: 'Failed to send' },
};

export function MessageStatusGlyph({ status }) {
  const look = GLYPHS[status];
  if (!look) return null;
  return (
    <Tooltip content={look.tooltip}>
      <span role="img" aria-label={look.tooltip} className={`text-[10px] leading-none ${look.colour}`}>
        {look.glyph}
      </span>
    </Tooltip>
  );
}
