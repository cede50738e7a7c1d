import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { Button } from './button.jsx';
import { IconButton } from './icon-button.jsx';
import { Badge, VersionBadge } from './badge.jsx';
import { StatusDot } from './status-dot.jsx';
import { Tooltip, TooltipProvider } from './tooltip.jsx';

afterEach(cleanup);

describe('shared components', () => {
  it('a Button submits its form only when given type "submit"', () => {
    const onSubmit = vi.fn((e) => e.preventDefault());
    render(
      <form onSubmit={onSubmit}>
        <Button>plain</Button>
        <Button type="submit">send</Button>
      </form>,
    );
    const plain = screen.getByText('plain');
    expect(plain.getAttribute('type')).toBe('button');
    expect(plain.dataset.slot).toBe('button');
    fireEvent.click(plain);
    expect(onSubmit).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText('send'));
    expect(onSubmit).toHaveBeenCalledTimes(1);
  });

  it('merges extra classes last', () => {
    render(<Button className="h-12">x</Button>);
    const cls = screen.getByText('x').className;
    expect(cls).toContain('h-12');
    expect(cls).not.toContain('h-8');
  });

  it('a Tooltip with empty content renders its element alone', () => {
    const { container } = render(
      <Tooltip content="">
        <span id="only">child</span>
      </Tooltip>,
    );
    expect(container.innerHTML).toBe('<span id="only">child</span>');
  });

  it('an IconButton is named by its label', () => {
    render(
      <TooltipProvider>
        <IconButton label="Close">×</IconButton>
      </TooltipProvider>,
    );
    expect(screen.getByRole('button', { name: 'Close' })).toBeTruthy();
  });

  it('badges and dots', () => {
    render(
      <>
        <VersionBadge version="1.0.0" />
        <Badge variant="danger">bad</Badge>
        <StatusDot tone="success" size="md" data-testid="dot" />
      </>,
    );
    expect(screen.getByText('v1.0.0').dataset.slot).toBe('badge');
    expect(screen.getByText('bad').className).toContain('text-danger');
    const dot = screen.getByTestId('dot');
    expect(dot.getAttribute('aria-hidden')).toBe('true');
    expect(dot.className).toContain('bg-success');
    expect(dot.className).toContain('size-3');
  });
});
