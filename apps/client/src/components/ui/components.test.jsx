import { afterEach, describe, expect, it, vi } from 'vitest';
import { createRef } from 'react';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { Button } from './button.jsx';
import { IconButton } from './icon-button.jsx';
import { VersionBadge } from './badge.jsx';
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
    fireEvent.click(screen.getByText('plain'));
    expect(onSubmit).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText('send'));
    expect(onSubmit).toHaveBeenCalledTimes(1);
  });

  it('a disabled Button is not clicked, and its ref reaches the element', () => {
    const onClick = vi.fn();
    const ref = createRef();
    render(<Button ref={ref} disabled onClick={onClick}>off</Button>);
    fireEvent.click(screen.getByText('off'));
    expect(onClick).not.toHaveBeenCalled();
    expect(ref.current).toBe(screen.getByRole('button', { name: 'off' }));
  });

  it('a Tooltip with empty content renders its element alone', () => {
    const { container } = render(
      <Tooltip content="">
        <span id="only">child</span>
      </Tooltip>,
    );
    expect(container.innerHTML).toBe('<span id="only">child</span>');
  });

  it('an IconButton is named by its label and runs its action', () => {
    const onClick = vi.fn();
    render(
      <TooltipProvider>
        <IconButton label="Close" onClick={onClick}>×</IconButton>
      </TooltipProvider>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClick).toHaveBeenCalledTimes(1);
  });

  it('the version badge shows the version, and a status dot is hidden from assistive technology', () => {
    render(
      <>
        <VersionBadge version="1.0.0" />
        <StatusDot tone="success" data-testid="dot" />
      </>,
    );
    expect(screen.getByText('v1.0.0')).toBeTruthy();
    expect(screen.getByTestId('dot').getAttribute('aria-hidden')).toBe('true');
  });
});
