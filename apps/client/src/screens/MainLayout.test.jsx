import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, screen } from '@testing-library/react';
import { MainLayout } from './MainLayout.jsx';
import { renderScreen } from '../testing/screens.jsx';

afterEach(cleanup);

describe('smoke', () => {
  it('renders', () => {
    renderScreen(<MainLayout />);
    expect(screen.getByTestId('main-layout')).toBeTruthy();
  });
});
