import { clsx } from 'clsx';
import { twMerge } from 'tailwind-merge';

// Joins class names; a later utility wins over an earlier one of its kind.
export function cn(...inputs) {
  return twMerge(clsx(inputs));
}
