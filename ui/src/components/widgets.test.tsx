import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { placeTip, Switch } from './widgets';

describe('placeTip', () => {
  it.each([
    ['centred when it fits', 220, 100, 170],
    ['held 8 px from the left edge', 20, 100, 8],
    ['held 8 px from the right edge', 430, 100, 332],
  ])('%s', (_, center, width, left) => {
    expect(placeTip(center, width, 440)).toBe(left);
  });
});

it('a switch reports the flipped value', () => {
  const onChange = vi.fn();
  render(<Switch label="Save Transcript" checked onChange={onChange} badge={{ text: 'New', color: 'green' }} />);
  fireEvent.click(screen.getByRole('switch', { name: 'Save Transcript' }));
  expect(onChange).toHaveBeenCalledWith(false);
  expect(screen.getByText('New')).toHaveClass('w-badge-green');
});
