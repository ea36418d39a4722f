/**
 * Checks that a file id given to a call is an integer from 0 to 0xFFFFFFFF.
 * @param {unknown} id
 * @returns {asserts id is number}
 */
export function checkFileId(id: unknown): asserts id is number;
/** The error of a call whose signal fired. @param {AbortSignal | undefined} signal @param {string} url @param {string} what */
export function abortedError(signal: AbortSignal | undefined, url: string, what: string): PakError;
export function messageOf(e: unknown): string;
/**
 * Work that several callers share: started once with a signal of its own, abandoned only when
 * every caller that joined it has aborted. Each caller's abort rejects that caller alone; a caller
 * without a signal keeps the work going.
 * @template T
 */
export class Shared<T> {
    /** @param {(signal: AbortSignal) => Promise<T>} start */
    constructor(start: (signal: AbortSignal) => Promise<T>);
    controller: AbortController;
    users: number;
    settled: boolean;
    /** Whether the work succeeded: later callers take its promise as it is. */
    fulfilled: boolean;
    promise: Promise<T>;
    /** Whether every caller has aborted: the work is being cancelled, a new caller starts anew. */
    get abandoned(): boolean;
    /**
     * The result for one caller.
     * @param {AbortSignal | undefined} signal
     * @param {() => PakError} aborted this caller's error when its signal fires
     * @returns {Promise<T>}
     */
    join(signal: AbortSignal | undefined, aborted: () => PakError): Promise<T>;
}
import { PakError } from './errors.js';
