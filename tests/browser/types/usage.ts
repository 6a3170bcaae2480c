// A portal page written against tamlo-connect's declarations; compiled (never run) by
// `tsc --noEmit` so that the declarations stay usable and the uses below stay right. The lines
// marked @ts-expect-error must not compile.

import {
  DEFAULT_BRIDGE, Lease, TamloConnect, TamloError, Transfer,
  type CredentialRequest, type TransferCredential, type TransferOutcome, type TransferProgress,
} from '../../../sdk/js/tamlo-connect.js';

declare const input: HTMLInputElement;

async function portalCredential(request: CredentialRequest): Promise<TransferCredential> {
  const response = await fetch('/api/transfers', { method: 'POST', body: JSON.stringify(request) });
  return (await response.json()) as TransferCredential;
}

export async function page(): Promise<string> {
  const connect = new TamloConnect({ bridge: DEFAULT_BRIDGE, maxChunksInFlight: 6, chunkSize: (bytes) => (bytes > 1e9 ? 16 << 20 : 4 << 20) });
  const connection = await connect.check();
  if (!connect.canHash || !connect.hashingInWorkers) console.log('hashing on this thread');
  if (connection.state === 'untrusted') {
    try {
      await connect.pair();
    } catch (error) {
      if (error instanceof TamloError && error.code === 'pair_declined') return error.message;
      throw error;
    }
  }

  const lease: Lease | null = await connect.requestLease({ label: 'batch', operation: 'upload', files: 2 });
  lease?.addEventListener('change', () => console.log(lease.state, lease.position));
  await lease?.granted();
  await lease?.release();

  const upload: Transfer = connect.uploadFiles(input.files ?? [], { credential: portalCredential, lease: true });
  upload.addEventListener('progress', (event) => {
    const progress: TransferProgress = event.detail;
    console.log(progress.doneBytes / progress.totalBytes, progress.phase, progress.speedBps);
  });
  upload.addEventListener('statechange', ({ detail }) => console.log(detail.state, detail.message));
  upload.addEventListener('fileerror', ({ detail }) => console.log(detail.path, detail.error.code));
  if (upload.state === 'interrupted') upload.resume();

  const folder = connect.uploadFolder(Array.from(input.files ?? []), { credential: portalCredential, root: 'album' });
  await folder.cancel();

  const download = connect.download({ credential: portalCredential, path: 'a.bin', size: 10 });
  const chosen = connect.uploadChosen({ credential: { transferId: 't', operation: 'upload', path: 'b', token: 'x' }, path: 'b' });
  const outcomes: TransferOutcome[] = await Promise.all([upload.finished, download.finished, chosen.finished]);
  const failed = outcomes.find((outcome) => outcome.state === 'failed');
  if (failed?.error?.retryable) console.log(failed.error.detail, failed.status?.savedPath);

  // @ts-expect-error a transfer's state is one of its names
  const wrong: Transfer['state'] = 'done';
  // @ts-expect-error uploads need a credential
  connect.uploadFiles([], {});
  // @ts-expect-error progress events carry progress, not a state
  upload.addEventListener('progress', (event) => event.detail.state);
  connect.close();
  return wrong;
}
