// Internal: what the calls share: the file id check, the error of an abort, work shared by callers.
import { PakError } from './errors.js';

/**
 * Checks that a file id given to a call is an integer from 0 to 0xFFFFFFFF.
 * @param {unknown} id
 * @returns {asserts id is number}
 */
export function checkFileId(id) {
  if (!(typeof id === 'number' && Number.isInteger(id) && id >= 0 && id <= 0xffffffff))
    throw new PakError('usage', `file id ${typeof id === 'number' ? id : JSON.stringify(id)} is not an integer from 0 to 0xFFFFFFFF`);
}

/** The message of an unknown thrown value. @param {unknown} e */
export const messageOf = (e) => (e instanceof Error ? e.message : String(e));

/** The error of a call whose signal fired. @param {AbortSignal | undefined} signal @param {string} url @param {string} what */
export function abortedError(signal, url, what) {
  return new PakError('aborted', `fetching ${what} from ${url} was aborted${signal?.reason !== undefined ? ` (${messageOf(signal.reason)})` : ''}`, { url, cause: signal?.reason });
}

/**
 * Work that several callers share: started once with a signal of its own, abandoned only when
 * every caller that joined it has aborted. Each caller's abort rejects that caller alone; a caller
 * without a signal keeps the work going.
 * @template T
 */
export class Shared {
  /** @param {(signal: AbortSignal) => Promise<T>} start */
  constructor(start) {
    this.controller = new AbortController();
    this.users = 0;
    this.settled = false;
    /** Whether the work succeeded: later callers take its promise as it is. */
    this.fulfilled = false;
    this.promise = start(this.controller.signal);
    // Callers see the failure; the shared promise itself is never left unhandled.
    this.promise.then(
      () => {
        this.settled = true;
        this.fulfilled = true;
      },
      () => {
        this.settled = true;
      },
    );
  }

  /** Whether every caller has aborted: the work is being cancelled, a new caller starts anew. */
  get abandoned() {
    return this.controller.signal.aborted;
  }

  /**
   * The result for one caller.
   * @param {AbortSignal | undefined} signal
   * @param {() => PakError} aborted this caller's error when its signal fires
   * @returns {Promise<T>}
   */
  join(signal, aborted) {
    if (signal?.aborted) return Promise.reject(aborted());
    this.users++;
    // Nothing is left to abort once the work is done (a loaded catalog, for every file's lookup).
    if (!signal || this.fulfilled) return this.promise;
    return new Promise((resolve, reject) => {
      const onAbort = () => {
        reject(aborted());
        // Work that is done stays done (a loaded catalog is kept for later callers).
        if (--this.users === 0 && !this.settled) this.controller.abort(signal.reason);
      };
      signal.addEventListener('abort', onAbort, { once: true });
      this.promise.then(
        (v) => {
          signal.removeEventListener('abort', onAbort);
          resolve(v);
        },
        (e) => {
          signal.removeEventListener('abort', onAbort);
          reject(e);
        },
      );
    });
  }
}
