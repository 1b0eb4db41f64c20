// Stands in for the script's timing module in the test builds: pauses are logged and
// do not wait; the request bounds are IVLO_TEST_BOUND_MS when a test sets one.
/* global IVLO_TEST_BOUND_MS */
import { ADD_TIMEOUT_MS as ADD_SHIPPED, PROFILE_TIMEOUT_MS as PROFILE_SHIPPED } from '../../src/scripts/substack/timing.js';

export const PROFILE_TIMEOUT_MS = IVLO_TEST_BOUND_MS || PROFILE_SHIPPED;
export const ADD_TIMEOUT_MS = IVLO_TEST_BOUND_MS || ADD_SHIPPED;

export function delay(ms) {
  window.__ivloLog.push('pause ' + ms);
  return new Promise((resolve) => {
    setTimeout(() => resolve(), 0);
  });
}
