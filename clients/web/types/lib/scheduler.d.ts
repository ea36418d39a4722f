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
    /** @param {typeof fetch} fetchFn @param {Required<RequestOptions>} opts */
    constructor(fetchFn: typeof fetch, opts: Required<RequestOptions>);
    opts: Required<RequestOptions>;
    active: number;
    /** Requests made, attempts included, since the scheduler was created. */
    requests: number;
    /**
     * The body of a GET, bounded, with retries. Callers asking for the same URL the same way while
     * a request is in flight share it; the request is abandoned only when every one of them aborts.
     * @param {string} url
     * @param {GetOptions} o
     * @returns {Promise<Uint8Array>}
     */
    get(url: string, o: GetOptions): Promise<Uint8Array>;
    #private;
}
export type Progress = {
    phase: "download";
    url: string;
    loaded: number;
    total: number | null;
};
export type ProgressCallback = (p: Progress) => void;
/**
 * What every call that fetches accepts. `signal` aborts this caller's call alone: a request that
 * other callers share goes on until every one of them has aborted.
 */
export type CallOptions = {
    signal?: AbortSignal;
    onProgress?: ProgressCallback;
};
/**
 * How the HTTP cache of a browser may answer a request (the values of fetch's `cache` this module
 * uses; node's fetch has no HTTP cache).
 */
export type CacheMode = "default" | "no-cache" | "no-store";
/**
 * One GET: what it is for the messages, the most bytes it may bring, how the HTTP cache may answer.
 */
export type GetOptions = {
    what: string;
    subject: PakErrorSubject;
    maxBytes: number;
    limitName?: string;
    cache?: CacheMode;
    signal?: AbortSignal;
    onProgress?: ProgressCallback;
};
import type { RequestOptions } from './options.js';
import type { PakErrorSubject } from './errors.js';
