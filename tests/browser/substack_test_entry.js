// The shipped script with its session helpers listed on window.__ivloSubstackTest.
import '../../src/scripts/substack/main.js';
import { profileFields } from '../../src/scripts/substack/profile.js';
import {
  authenticatedPaths, checkExpectedAccount, isAuthFailureText, isOtherAccount, normalizeHandle, probeSession, readAccount,
  waitForSession,
} from '../../src/scripts/substack/session.js';
import { delay } from '../../src/scripts/substack/timing.js';

window.__ivloSubstackTest = {
  delay, probeSession, readAccount, normalizeHandle, isOtherAccount, checkExpectedAccount, isAuthFailureText,
  waitForSession, profileFields, authenticatedPaths,
};
