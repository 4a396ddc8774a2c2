// Attachments: uploads, transfers and file limits.
import { S } from './state.js';

export function hasPlus() {
  return (S.plusUntil || 0) > Date.now();
}
