// Types of tamlo-connect: a portal page drives Quorin Rededez, the desktop transfer helper.

/** The credential of one transfer, as the portal's control plane grants it; handed to the
 * application as it is. */
export interface TransferCredential {
  transferId: string;
  operation: 'upload' | 'download';
  path: string;
  token: string;
  chunkSizeBytes?: number;
  expiresAt?: string;
  folderScoped?: boolean;
  folderFiles?: number;
  folderTotalBytes?: number;
  batchId?: string;
  batchLabel?: string;
  batchTotal?: number;
  [key: string]: unknown;
}

/** What the library asks the portal for when it needs a credential. */
export interface CredentialRequest {
  operation: 'upload' | 'download';
  path: string;
  /** The chunk size the page hashed with; the portal may grant another. */
  chunkSizeBytes?: number;
  folder?: boolean;
  folderFiles?: number;
  folderTotalBytes?: number;
  batchId?: string;
  batchLabel?: string;
  batchTotal?: number;
}

/** A credential, or the function that obtains one from the portal. */
export type CredentialSource =
  | TransferCredential
  | ((request: CredentialRequest) => TransferCredential | Promise<TransferCredential>);

export type ErrorCode =
  | 'not_running' | 'untrusted' | 'pair_declined' | 'not_quorin' | 'not_trusted' | 'dialog_failed' | 'forbidden'
  | 'agent_unreachable' | 'agent_failed' | 'assignment_not_ready' | 'cancelled' | 'expired' | 'not_permitted'
  | 'no_session' | 'no_manifest' | 'lease_lost' | 'too_many_waiting' | 'file_changed' | 'file_unreadable'
  | 'no_hashing' | 'no_files' | 'empty_folder' | 'portal' | 'refused' | 'failed';

/** Every failure the library reports: `message` is meant for the user. */
export class TamloError extends Error {
  readonly name: 'TamloError';
  readonly code: ErrorCode;
  /** The HTTP status of the application's answer; 0 when there was none. */
  readonly status: number;
  /** The application's own code for the refusal (such as "origin_not_trusted"), if any. */
  readonly bridgeCode: string;
  /** The application's or the browser's own words. */
  readonly detail: string;
  /** Whether another try may pass. */
  readonly retryable: boolean;
}

export type ConnectionState = 'trusted' | 'untrusted' | 'offline';

export interface ConnectionInfo {
  state: ConnectionState;
  message: string;
  error?: TamloError;
}

export interface TamloConnectOptions {
  /** Where the application listens; default "http://127.0.0.1:47812". */
  bridge?: string;
  /** Chunk requests open at once, over all transfers of this object; default 6. */
  maxChunksInFlight?: number;
  /** Hashing workers; default navigator.hardwareConcurrency. */
  hashWorkers?: number;
  /** The chunk size proposed to the portal (CredentialRequest.chunkSizeBytes) and hashed with
   * ahead of the credential; the credential's own size wins. A function chooses by the bytes of
   * the file (of the whole folder for folders). Default 4 MiB. */
  chunkSize?: number | ((bytes: number) => number);
  /** False hashes on the page's own thread. */
  useWorkers?: boolean;
  /** Where the hashing worker is, when a bundler moved it. */
  workerUrl?: string | URL;
  fetch?: typeof fetch;
}

export interface LeaseRequest {
  label?: string;
  operation?: 'upload' | 'download' | '';
  files?: number;
  totalBytes?: number;
  batchId?: string;
}

export type LeaseState = 'queued' | 'granted' | 'cancelled' | 'lost' | 'released';

/** A place in the application's queue; fires "change" when its state or place changes. */
export class Lease extends EventTarget {
  readonly id: string;
  readonly state: LeaseState;
  /** 1-based place in line while queued; 0 otherwise. */
  readonly position: number;
  readonly error: TamloError | null;
  readonly ended: boolean;
  /** Resolves once granted; rejects with a TamloError when it cannot be any more. */
  granted(signal?: AbortSignal): Promise<void>;
  renewIfDue(): void;
  release(): Promise<void>;
  addEventListener(type: 'change', listener: (event: Event) => void, options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | AddEventListenerOptions): void;
}

export type TransferKind = 'upload' | 'folder' | 'chosen' | 'download';

export type TransferState =
  | 'preparing' | 'queued' | 'idle' | 'starting' | 'transferring' | 'paused' | 'retrying' | 'interrupted'
  | 'completed' | 'failed' | 'cancelled';

export interface TransferProgress {
  /** "hashing" while files are checked, "sending" once bytes move. */
  phase: 'hashing' | 'sending';
  doneBytes: number;
  totalBytes: number;
  hashedBytes: number;
  speedBps: number;
  filesTotal: number;
  filesCompleted: number;
  filesFailed: number;
  /** Uploads of several files: the file being sent, from 0, and its name. */
  currentFile?: number;
  currentName?: string;
  /** Single files: chunks the agent still missed when sending began, of all. */
  missingChunks?: number;
  totalChunks?: number;
}

/** The application's status of a transfer. */
export interface TransferStatus {
  state: 'idle' | 'queued' | 'starting' | 'transferring' | 'paused' | 'retrying' | 'completed' | 'failed' | 'cancelled';
  transferredBytes: number;
  totalBytes: number;
  speedBps: number;
  folderInFlightBytes?: number;
  filesCompleted?: number;
  filesFailed?: number;
  filesTotal?: number;
  error?: string;
  savedPath?: string;
  revealPath?: string;
  fileName?: string;
  startedAtMs?: number;
  completedAtMs?: number;
  warning?: string;
  attempt?: number;
  maxAttempts?: number;
  nextRetryAtMs?: number;
}

export interface TransferOutcome {
  state: 'completed' | 'failed' | 'cancelled';
  message: string;
  error: TamloError | null;
  status: TransferStatus | null;
}

export interface StateChangeDetail {
  state: TransferState;
  message: string;
  error?: TamloError | null;
}

export interface FileErrorDetail {
  path: string;
  error: TamloError;
}

export interface TransferEventMap {
  statechange: CustomEvent<StateChangeDetail>;
  progress: CustomEvent<TransferProgress>;
  fileerror: CustomEvent<FileErrorDetail>;
}

export class Transfer extends EventTarget {
  readonly kind: TransferKind;
  readonly title: string;
  readonly state: TransferState;
  /** For the user: what is happening, or why it ended. */
  readonly message: string;
  readonly progress: Readonly<TransferProgress>;
  readonly error: TamloError | null;
  readonly status: TransferStatus | null;
  readonly done: boolean;
  /** Resolves once the transfer has ended; never rejects. */
  readonly finished: Promise<TransferOutcome>;
  /** Stops it here and in the application. */
  cancel(): Promise<void>;
  /** Carries on after "interrupted" (the application stopped answering); false in other states. */
  resume(): boolean;
  addEventListener<K extends keyof TransferEventMap>(type: K, listener: (event: TransferEventMap[K]) => void,
    options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null,
    options?: boolean | AddEventListenerOptions): void;
  removeEventListener<K extends keyof TransferEventMap>(type: K, listener: (event: TransferEventMap[K]) => void,
    options?: boolean | EventListenerOptions): void;
  removeEventListener(type: string, listener: EventListenerOrEventListenerObject | null,
    options?: boolean | EventListenerOptions): void;
}

export interface UploadOptions {
  credential: CredentialSource;
  /** The batch's name in the application; default the file's name or "N files". */
  label?: string;
  batchId?: string;
  /** False: no place in the queue is asked for. */
  lease?: boolean;
  chunkSize?: number | ((bytes: number) => number);
}

export interface FolderUploadOptions extends UploadOptions {
  /** The folder's name; default the first element of the files' webkitRelativePath. */
  root?: string;
}

export const DEFAULT_BRIDGE: string;
export const DEFAULT_CHUNK_SIZE: number;

export class TamloConnect {
  constructor(options?: TamloConnectOptions);
  readonly bridgeOrigin: string;
  /** Whether this page can hash files (WebCrypto: https or localhost pages). */
  readonly canHash: boolean;
  /** False once hashing workers could not start (the page's own thread hashes then). */
  readonly hashingInWorkers: boolean;
  check(): Promise<ConnectionInfo>;
  reachable(): Promise<boolean>;
  /** Resolves when the site is trusted; throws a TamloError otherwise. */
  pair(site?: string): Promise<ConnectionInfo>;
  /** Null when this copy of the application keeps no queue. */
  requestLease(request?: LeaseRequest, options?: { signal?: AbortSignal }): Promise<Lease | null>;
  uploadFiles(files: Iterable<File> | ArrayLike<File>, options: UploadOptions): Transfer;
  uploadFolder(files: Iterable<File> | ArrayLike<File>, options: FolderUploadOptions): Transfer;
  uploadChosen(options: { credential: CredentialSource; path: string }): Transfer;
  download(options: { credential: CredentialSource; path: string; size?: number }): Transfer;
  close(): void;
}
