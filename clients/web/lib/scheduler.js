// Requests: the scheduler of an opened bake and each HTTP attempt, with its bounds and timers.
import { abortedError, messageOf, Shared } from './calls.js';
import { PakError } from './errors.js';
/** @import { PakErrorSubject } from './errors.js' */
/** @import { RequestOptions } from './options.js' */

/**
 * @typedef {{ phase: 'download', url: string, loaded: number, total: number | null }} Progress
 * @typedef {(p: Progress) => void} ProgressCallback
 */

/**
 * What every call that fetches accepts. `signal` aborts this caller's call alone: a request that
 * other callers share goes on until every one of them has aborted.
 * @typedef {{ signal?: AbortSignal, onProgress?: ProgressCallback }} CallOptions
 */

/**
 * How the HTTP cache of a browser may answer a request (the values of fetch's `cache` this module
 * uses; node's fetch has no HTTP cache).
 * @typedef {'default' | 'no-cache' | 'no-store'} CacheMode
 */

/**
 * One GET: what it is for the messages, the most bytes it may bring, how the HTTP cache may answer.
 * @typedef {{ what: string, subject: PakErrorSubject, maxBytes: number, limitName?: string,
 *             cache?: CacheMode, signal?: AbortSignal, onProgress?: ProgressCallback }} GetOptions
 */

/**
 * Bounds the requests of one bake: at most `concurrency` in flight, the rest wait in order;
 * identical GETs in flight at once share one request; failures that may pass are retried.
 */
export class Scheduler {
  /** @type {typeof fetch} */
  #fetch;
  /** Requests waiting for a slot, in order. @type {(() => void)[]} */
  #waiting = [];
  /** Shared GETs in flight by method, bound and URL. @type {Map<string, Shared<Uint8Array>>} */
  #inflight = new Map();

  /** @param {typeof fetch} fetchFn @param {Required<RequestOptions>} opts */
  constructor(fetchFn, opts) {
    this.#fetch = fetchFn;
    this.opts = opts;
    this.active = 0;
    /** Requests made, attempts included, since the scheduler was created. */
    this.requests = 0;
  }

  /**
   * Waits for a free slot; resolves to its release function.
   * @param {AbortSignal | undefined} signal
   * @returns {Promise<() => void>}
   */
  #acquire(signal) {
    const release = () => {
      this.active--;
      const next = this.#waiting.shift();
      if (next) next();
    };
    if (this.active < this.opts.concurrency) {
      this.active++;
      return Promise.resolve(release);
    }
    return new Promise((resolve, reject) => {
      const go = () => {
        signal?.removeEventListener('abort', onAbort);
        this.active++;
        resolve(release);
      };
      const onAbort = () => {
        const at = this.#waiting.indexOf(go);
        if (at >= 0) this.#waiting.splice(at, 1);
        reject(signal?.reason);
      };
      signal?.addEventListener('abort', onAbort, { once: true });
      this.#waiting.push(go);
    });
  }

  /**
   * The body of a GET, bounded, with retries. Callers asking for the same URL the same way while
   * a request is in flight share it; the request is abandoned only when every one of them aborts.
   * @param {string} url
   * @param {GetOptions} o
   * @returns {Promise<Uint8Array>}
   */
  get(url, o) {
    if (o.signal?.aborted) return Promise.reject(abortedError(o.signal, url, o.what));
    const key = `${o.cache ?? 'default'} ${o.maxBytes} ${url}`;
    let shared = this.#inflight.get(key);
    if (!shared || shared.abandoned) {
      const entry = new Shared((signal) => this.#getWithRetries(url, { ...o, signal }));
      shared = entry;
      this.#inflight.set(key, entry);
      const forget = () => {
        if (this.#inflight.get(key) === entry) this.#inflight.delete(key);
      };
      entry.promise.then(forget, forget);
    }
    return shared.join(o.signal, () => abortedError(o.signal, url, o.what));
  }

  /** @param {string} url @param {GetOptions} o @returns {Promise<Uint8Array>} */
  async #getWithRetries(url, o) {
    let deadline = Infinity;
    for (let attempt = 0; ; attempt++) {
      let release;
      try {
        release = await this.#acquire(o.signal);
      } catch {
        throw abortedError(o.signal, url, o.what);
      }
      // The deadline runs from the first attempt, not from the wait for a slot.
      if (attempt === 0 && this.opts.deadlineMs > 0) deadline = performance.now() + this.opts.deadlineMs;
      let failure;
      try {
        return await this.#once(url, o, deadline);
      } catch (e) {
        failure = e;
      } finally {
        release();
      }
      const delay = this.opts.retryDelayMs * 4 ** attempt;
      const retry =
        failure instanceof PakError && attempt < this.opts.retries && performance.now() + delay < deadline &&
        (failure.kind === 'network' || failure.kind === 'timeout' || (failure.kind === 'http' && failure.status !== undefined && (failure.status >= 500 || failure.status === 429)));
      if (!retry) throw failure;
      await new Promise((resolve) => setTimeout(resolve, delay));
      if (o.signal?.aborted) throw abortedError(o.signal, url, o.what);
    }
  }

  /**
   * One attempt: headers and every chunk of the body must each arrive within the timeout, and
   * the whole before the deadline.
   * @param {string} url @param {GetOptions} o @param {number} deadline performance.now() time, or Infinity
   * @returns {Promise<Uint8Array>}
   */
  async #once(url, o, deadline) {
    const { what, subject } = o;
    const controller = new AbortController();
    /** @type {'' | 'idle' | 'deadline'} */
    let timedOut = '';
    /** @type {ReturnType<typeof setTimeout> | undefined} */
    let timer;
    /** @type {ReturnType<typeof setTimeout> | undefined} */
    let deadlineTimer;
    // One idle timer per attempt: each chunk only notes when it came, and the timer, when it
    // fires, waits again for what is left of the idle time since then (a timer per chunk costs
    // the page more than the chunk does).
    const idleMs = this.opts.timeoutMs;
    let lastActivity = performance.now();
    const onIdle = () => {
      const left = lastActivity + idleMs - performance.now();
      if (left > 0) {
        timer = setTimeout(onIdle, left);
        return;
      }
      timedOut ||= 'idle';
      controller.abort(new Error('timeout'));
    };
    const arm = () => {
      lastActivity = performance.now();
      timer ??= setTimeout(onIdle, idleMs);
    };
    if (deadline !== Infinity)
      deadlineTimer = setTimeout(() => {
        timedOut ||= 'deadline';
        controller.abort(new Error('deadline'));
      }, Math.max(0, deadline - performance.now()));
    const onAbort = () => controller.abort(o.signal?.reason);
    o.signal?.addEventListener('abort', onAbort, { once: true });
    const failure = (/** @type {unknown} */ e, /** @type {string} */ doing) => {
      if (e instanceof PakError) return e;
      if (timedOut === 'idle')
        return new PakError('timeout', `${doing} ${what} from ${url}: nothing received for ${this.opts.timeoutMs} ms`, { url, subject, cause: e });
      if (timedOut === 'deadline')
        return new PakError('timeout', `${doing} ${what} from ${url}: not done within the deadline of ${this.opts.deadlineMs} ms (deadlineMs)`, { url, subject, cause: e });
      if (o.signal?.aborted) return abortedError(o.signal, url, what);
      const pageOrigin = globalThis.location?.origin;
      if (pageOrigin && pageOrigin !== 'null' && new URL(url).origin !== pageOrigin && e instanceof TypeError)
        return new PakError('cors', `${doing} ${what} from ${url} failed (${messageOf(e)}); the bake is on ${new URL(url).origin}, another origin than this page (${pageOrigin}), so this is most likely a CORS refusal: its server must send Access-Control-Allow-Origin`, { url, subject, cause: e });
      return new PakError('network', `network error ${doing} ${what} from ${url}: ${messageOf(e)}`, { url, subject, cause: e });
    };
    try {
      arm();
      this.requests++;
      let res;
      try {
        res = await this.#fetch(url, { cache: o.cache ?? 'default', signal: controller.signal });
      } catch (e) {
        throw failure(e, 'fetching');
      }
      const cancel = () => res.body?.cancel().catch(() => {});
      if (!res.ok) {
        cancel();
        throw new PakError('http', `HTTP ${res.status}${res.statusText ? ` ${res.statusText}` : ''} fetching ${what} from ${url}`, { url, status: res.status, subject });
      }
      const type = res.headers.get('content-type') ?? '';
      if (/^\s*text\/html\b/i.test(type)) {
        cancel();
        throw new PakError('content-type', `${what} at ${url} came as ${type.split(';')[0].trim()}, not the bake's file: the server answers this path with an HTML page (a single-page-app fallback or an error page)`, { url, status: res.status, subject });
      }
      const max = o.maxBytes;
      const lengthHeader = res.headers.get('content-length');
      const total = lengthHeader !== null && /^[0-9]+$/.test(lengthHeader) ? Number(lengthHeader) : null;
      const tooLong = (/** @type {number} */ n) =>
        o.limitName
          ? new PakError('format', `${what} at ${url} is ${n === total ? '' : 'at least '}${n} bytes, more than the limit of ${max} (${o.limitName})`, { url, subject })
          : new PakError('integrity', `${what} at ${url} is ${n === total ? '' : 'at least '}${n} bytes, expected ${max}`, { url, subject, check: 'size' });
      if (total !== null && total > max) {
        cancel();
        throw tooLong(total);
      }
      try {
        // Chunk by chunk whatever the length: every chunk re-arms the idle timer, and no body
        // grows past its bound.
        if (!res.body) return new Uint8Array(await res.arrayBuffer());
        const reader = res.body.getReader();
        /** @type {Uint8Array[]} */
        const chunks = [];
        let loaded = 0;
        // A body as long as its Content-Length (sent unencoded) is complete: the read that would
        // only report its end is not waited for.
        const complete = total !== null && !res.headers.has('content-encoding') ? total : -1;
        for (;;) {
          arm();
          const { done, value } = await reader.read();
          if (done) break;
          loaded += value.length;
          if (loaded > max) {
            reader.cancel().catch(() => {});
            throw tooLong(loaded);
          }
          chunks.push(value);
          o.onProgress?.({ phase: 'download', url, loaded, total });
          if (loaded === complete) {
            reader.releaseLock();
            break;
          }
        }
        if (chunks.length === 1) return chunks[0];
        const out = new Uint8Array(loaded);
        let at = 0;
        for (const c of chunks) {
          out.set(c, at);
          at += c.length;
        }
        return out;
      } catch (e) {
        throw failure(e, 'reading');
      }
    } finally {
      clearTimeout(timer);
      clearTimeout(deadlineTimer);
      o.signal?.removeEventListener('abort', onAbort);
    }
  }
}
