// Every failure the library reports is a TamloError: a sentence a user understands (`message`), a
// stable `code` a page can act on, and what the application or the browser said (`detail`).
// Nothing here touches the DOM or the network, so it runs in any JavaScript engine.

export class TamloError extends Error {
  constructor(code, message, { status = 0, bridgeCode = '', detail = '', retryable = false, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'TamloError';
    this.code = code;
    this.status = status;
    this.bridgeCode = bridgeCode;
    this.detail = detail;
    this.retryable = retryable;
  }
}

// A request to the application that did not succeed: status 0 when no answer came at all.
export class BridgeFailure extends Error {
  constructor(status, body, text) {
    super(text);
    this.name = 'BridgeFailure';
    this.status = status;
    this.body = body && typeof body === 'object' ? body : {};
    this.code = typeof this.body.code === 'string' ? this.body.code : '';
  }
}

export const TEXT = {
  trusted: 'Connected to Quorin Rededez. This site is trusted.',
  untrusted: 'Quorin Rededez is running but does not trust this site yet.',
  notRunning: 'Quorin Rededez is not running on this computer, or it does not allow this site.',
  stoppedAnswering: 'Quorin Rededez stopped answering. Start it again on this computer, then carry on.',
  declinedNow: 'You chose not to trust this site. Quorin Rededez will ask again in ten minutes.',
  declinedRecently: 'This site was turned down in Quorin Rededez a short while ago. It will ask again in ten minutes.',
  notTrustedAfterPairing: 'Quorin Rededez did not trust this site.',
  agentUnreachable: 'Quorin Rededez could not reach the storage agent. Make sure it is running, then try again.',
  agentSlow: 'Still trying to reach the storage agent. Make sure it is running; Quorin Rededez keeps trying.',
  assignmentNotReady: 'The storage agent has not been told about this transfer yet. Please try again in a moment.',
  cancelledHere: 'You cancelled this transfer.',
  cancelledInApp: 'Cancelled in Quorin Rededez.',
  tooManyWaiting: 'Quorin Rededez has too many transfers waiting. Please try again later.',
  leaseLost: 'Quorin Rededez gave up the place this transfer held in its queue.',
  noHashing: 'This browser cannot check files on this page. Open the page at an https:// or http://localhost address to upload.',
};

export function sentence(text) {
  text = String(text || '').trim();
  if (!text) return '';
  text = text[0].toUpperCase() + text.slice(1);
  return /[.!?]$/.test(text) ? text : text + '.';
}

// The application's own words when it cannot dial the agent; a dial cut short because the
// transfer stopped is not the agent's doing.
const UNREACHABLE = /dial agent: (?!context canceled)/i;
export const meansAgentUnreachable = (text) => UNREACHABLE.test(String(text || ''));

// Texts of the application that end a transfer for good, checked before those worth another try
// (the application classifies its own failures the same way).
const FINAL_WORDS = ['expired', 'unauthorized', 'not authorized', 'forbidden', 'permission', 'access is denied',
  'denied', 'invalid', 'token', 'not scoped', 'credentials', 'not found', 'no such file', 'does not exist',
  'outside', 'not allowed', 'rejected', 'unsupported', 'too many', 'does not match'];
const RETRY_WORDS = ['timeout', 'timed out', 'deadline', 'connection', 'reset', 'refused', 'unreachable',
  'no recent network activity', 'eof', 'broken pipe', 'dial agent', 'open transfer stream', 'read chunk',
  'write chunk', 'assignment is not ready', 'network', 'closed', 'handshake', 'stream'];

// Whether a failure of the agent's side, in the application's words, may pass on another try.
export function worthRetrying(text) {
  const lower = String(text || '').toLowerCase();
  if (FINAL_WORDS.some((word) => lower.includes(word))) return false;
  return RETRY_WORDS.some((word) => lower.includes(word));
}

// What the application told the page when it refused a transfer request, for a user.
export function fromBridge(failure) {
  if (failure instanceof TamloError) return failure;
  if (!(failure instanceof BridgeFailure)) {
    return new TamloError('failed', sentence(failure && failure.message ? failure.message : String(failure)),
      { cause: failure });
  }
  const { status, code } = failure;
  const detail = failure.message;
  const make = (libraryCode, text, retryable = false) =>
    new TamloError(libraryCode, text, { status, bridgeCode: code, detail, retryable, cause: failure });
  switch (code) {
    case 'origin_not_trusted':
      return make('untrusted', 'Quorin Rededez does not trust this site yet. Connect this site to Quorin Rededez first.');
    case 'pair_declined':
      return make('pair_declined', detail === 'the user did not allow this site' ? TEXT.declinedNow : TEXT.declinedRecently);
    case 'not_quorin':
      return make('not_quorin', sentence('Quorin Rededez could not confirm that this is a Quorin portal: ' + detail));
    case 'transfer_cancelled':
      return make('cancelled', sentence(detail) || 'This transfer was cancelled in Quorin Rededez.');
    case 'assignment_not_ready':
      return make('assignment_not_ready', TEXT.assignmentNotReady, true);
    case 'lease_not_found':
      return make('lease_lost', TEXT.leaseLost);
  }
  if (status === 0) return make('not_running', TEXT.stoppedAnswering, true);
  if (status === 401) {
    return detail === 'session credential has expired'
      ? make('expired', 'The permission for this transfer has run out. Start it again from the portal.')
      : make('not_permitted', 'Quorin Rededez did not accept the permission the portal gave for this transfer.');
  }
  if (status === 404 && /no quorin rededez session/i.test(detail)) {
    return make('no_session', 'Quorin Rededez no longer knows this transfer. Start it again.', true);
  }
  if (status === 409 && /(upload|no) manifest has (not )?been submitted/i.test(detail) && !/^cannot finalize/i.test(detail)) {
    return make('no_manifest', 'Quorin Rededez lost track of this file. It is sent again.', true);
  }
  if (status === 403) return make('forbidden', sentence('Quorin Rededez does not allow this site: ' + detail));
  if (status === 429) return make('too_many_waiting', TEXT.tooManyWaiting, true);
  if (status === 502 || status === 409) {
    if (meansAgentUnreachable(detail)) return make('agent_unreachable', TEXT.agentUnreachable, true);
    if (/does not match the manifest checksum/i.test(detail)) {
      return make('file_changed', 'The file changed while it was being sent. Pick it again to send its new content.');
    }
    const agentSide = /agent|finalize/i.test(detail);
    if (agentSide) {
      return make('agent_failed', sentence('Quorin Rededez could not work with the storage agent: ' + detail),
        worthRetrying(detail.replace(/^(agent rejected chunk|could not push chunk to the agent|cannot finalize (upload|file)): /i, '')));
    }
  }
  return make('refused', sentence(detail) || 'Quorin Rededez refused the request (HTTP ' + status + ').');
}

// A transfer's final status from the application, when it failed or was cancelled.
export function fromStatus(status) {
  const detail = status.error || '';
  if (status.state === 'cancelled') {
    const text = {
      '': TEXT.cancelledInApp,
      'user closed the file picker': 'You closed the file picker.',
      'user closed the Save As dialog': 'You closed the Save As dialog.',
    }[detail];
    return new TamloError('cancelled', text || sentence(detail), { detail });
  }
  if (meansAgentUnreachable(detail)) return new TamloError('agent_unreachable', TEXT.agentUnreachable, { detail });
  return new TamloError('failed', sentence(detail) || 'The transfer failed.', { detail });
}

export const fileChanged = (name, cause) => new TamloError('file_changed',
  name + ' changed on disk after it was checked. Pick it again to send its new content.', { cause });
export const fileUnreadable = (name, cause) => new TamloError('file_unreadable',
  name + ' could not be read. It may have been moved, deleted or changed.', { cause, detail: cause && cause.message });
export const portalFailed = (cause) => new TamloError('portal',
  sentence('The portal could not prepare this transfer: ' + (cause && cause.message ? cause.message : String(cause))),
  { cause });
export const stoppedHere = () => new TamloError('cancelled', TEXT.cancelledHere);
