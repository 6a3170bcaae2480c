// The words tamlo-connect finds for the application's refusals and final statuses, from the
// application's own answers (status, body) as it gives them. No browser or program is needed.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { BridgeFailure, TEXT, fromBridge, fromStatus } from '../../sdk/js/errors.js';

const answer = (status, body) => fromBridge(new BridgeFailure(status, body, body.error || ''));
const summary = ({ code, message, retryable }) => ({ code, message, retryable });

test('refusals of the application become words for the user, and say whether another try may pass', () => {
  const cases = [
    [403, { code: 'origin_not_trusted', error: 'Quorin Rededez does not trust this site yet' },
      'untrusted', 'Quorin Rededez does not trust this site yet. Connect this site to Quorin Rededez first.', false],
    [403, { code: 'pair_declined', error: 'the user did not allow this site', trusted: false }, 'pair_declined', TEXT.declinedNow, false],
    [403, { code: 'pair_declined', error: 'this site was declined recently; try again later', trusted: false },
      'pair_declined', TEXT.declinedRecently, false],
    [0, {}, 'not_running', TEXT.stoppedAnswering, true],
    [502, { error: 'could not start an upload session with the agent: dial agent: no recent network activity' },
      'agent_unreachable', TEXT.agentUnreachable, true],
    [502, { code: 'assignment_not_ready', error: 'could not start an upload session with the agent: assignment is not ready' },
      'assignment_not_ready', TEXT.assignmentNotReady, true],
    [502, { error: 'agent rejected chunk: chunk data does not match the manifest checksum' },
      'file_changed', 'The file changed while it was being sent. Pick it again to send its new content.', false],
    [502, { error: 'agent rejected chunk: write chunk: stream closed' },
      'agent_failed', 'Quorin Rededez could not work with the storage agent: agent rejected chunk: write chunk: stream closed.', true],
    [502, { error: 'agent rejected chunk: chunk 3 refused: permission denied' },
      'agent_failed', 'Quorin Rededez could not work with the storage agent: agent rejected chunk: chunk 3 refused: permission denied.', false],
    [410, { code: 'transfer_cancelled', error: 'The server no longer accepts this transfer - it was cancelled on the server or has expired.' },
      'cancelled', 'The server no longer accepts this transfer - it was cancelled on the server or has expired.', false],
    [401, { error: 'session credential has expired' },
      'expired', 'The permission for this transfer has run out. Start it again from the portal.', false],
    [401, { error: 'transfer token is invalid' },
      'not_permitted', 'Quorin Rededez did not accept the permission the portal gave for this transfer.', false],
    [404, { error: 'no Quorin Rededez session is bootstrapped for this transfer' },
      'no_session', 'Quorin Rededez no longer knows this transfer. Start it again.', true],
    [409, { error: 'upload manifest has not been submitted yet' },
      'no_manifest', 'Quorin Rededez lost track of this file. It is sent again.', true],
    [404, { code: 'lease_not_found', error: 'Quorin Rededez has no such web transfer slot - it was released or expired' },
      'lease_lost', TEXT.leaseLost, false],
    [429, { error: 'Quorin Rededez has too many waiting web transfers' }, 'too_many_waiting', TEXT.tooManyWaiting, true],
    [400, { error: 'chunk index is outside manifest' }, 'refused', 'Chunk index is outside manifest.', false],
  ];
  const wrong = [];
  for (const [status, body, code, message, retryable] of cases) {
    const got = summary(answer(status, body));
    if (JSON.stringify(got) !== JSON.stringify({ code, message, retryable })) wrong.push({ status, body, got });
  }
  assert.deepEqual(wrong, []);
});

test('final statuses of transfers the application ran become words for the user', () => {
  const cases = [
    [{ state: 'failed', error: 'could not connect to the agent: dial agent: no recent network activity' }, 'agent_unreachable', TEXT.agentUnreachable],
    [{ state: 'failed', error: 'could not connect to the agent: dial agent: context canceled' },
      'failed', 'Could not connect to the agent: dial agent: context canceled.'],
    [{ state: 'cancelled' }, 'cancelled', TEXT.cancelledInApp],
    [{ state: 'cancelled', error: 'user closed the file picker' }, 'cancelled', 'You closed the file picker.'],
    [{ state: 'cancelled', error: 'user closed the Save As dialog' }, 'cancelled', 'You closed the Save As dialog.'],
    [{ state: 'failed', error: 'the chosen path is not a regular file' }, 'failed', 'The chosen path is not a regular file.'],
  ];
  assert.deepEqual(cases.map(([status]) => ({ code: fromStatus(status).code, message: fromStatus(status).message })),
    cases.map(([, code, message]) => ({ code, message })));
});
