import { memo } from 'react';
import { identiconBytes, identiconCells, identiconColor } from './identicon.js';

export const Identicon = memo(function Identicon({ publicKey, size = 32, className }) {
  const key = String(publicKey ?? '');
  const bytes = identiconBytes(key);
  const color = identiconColor(bytes);
  const cell = size / 5;
  const corner = size * 0.2;
  const squares = [];
  identiconCells(bytes).forEach((row, r) =>
    row.forEach((filled, c) => {
      if (filled) squares.push(<rect key={`${r}-${c}`} x={c * cell} y={r * cell} width={cell} height={cell} fill={color} />);
    }),
  );
  return (
    <svg
      role="img"
      aria-label={`Avatar for ${key.slice(-6)}`}
      width={size}
      height={size}
      viewBox={`0 0 ${size} ${size}`}
      className={className}
      style={{ borderRadius: corner, flexShrink: 0 }}
    >
      <rect width={size} height={size} rx={corner} ry={corner} fill="#1a1a2e" />
      {squares}
    </svg>
  );
});
