/**
 * What went wrong, as a machine-readable word that says what to do about it:
 * - `network`: the request did not complete (no connection, connection reset), after retries;
 * - `cors`: the request failed and the bake is on another origin than the page: most likely its
 *   server does not allow this origin (Access-Control-Allow-Origin);
 * - `timeout`: the server sent nothing for longer than the request timeout (`timeoutMs`), or a
 *   read took longer than its deadline (`deadlineMs`);
 * - `aborted`: the caller's AbortSignal fired;
 * - `http`: the server answered with a status other than 2xx (`status` holds it), after retries
 *   for 5xx and 429; a 404 for a file the bake lists means the bake is incomplete on the server;
 * - `content-type`: the server answered with an HTML page where the bake's bytes were expected
 *   (a single-page-app fallback or an error page served with 200);
 * - `format`: the bytes are not what the format allows (damaged or cut file), or a file (or a
 *   boot pack entry) larger than the reader's limit for it (the message names the option);
 * - `integrity`: well-formed bytes whose size, CRC-32 or SHA-256 disagree with the bake;
 * - `not-found`: a namespace or file id the bake does not hold;
 * - `generation-gone`: the generation a bake is pinned to has been pruned from the server (its
 *   index is gone, and a file of it with it): open the latest generation (`bake.latest()`);
 * - `usage`: a bad argument or an environment that cannot run the reader.
 * @typedef {'network' | 'cors' | 'timeout' | 'aborted' | 'http' | 'content-type' | 'format' | 'integrity' | 'not-found' | 'generation-gone' | 'usage'} PakErrorKind
 */
/**
 * The file a PakError is about, when it is about one of the bake's files (`generation`: a
 * generation's index or generations.json).
 * @typedef {'manifest' | 'catalog' | 'shard' | 'link' | 'boot-pack' | 'generation'} PakErrorSubject
 */
/**
 * What an `integrity` error found: the size, the SHA-256 or the CRC-32 disagrees.
 * @typedef {'size' | 'digest' | 'crc'} PakErrorCheck
 */
/** Every failure of this module. The message names what was read, its URL and what was expected. */
export class PakError extends Error {
    /**
     * @param {PakErrorKind} kind
     * @param {string} message
     * @param {{ url?: string, status?: number, cause?: unknown, subject?: PakErrorSubject, check?: PakErrorCheck }} [info]
     */
    constructor(kind: PakErrorKind, message: string, info?: {
        url?: string;
        status?: number;
        cause?: unknown;
        subject?: PakErrorSubject;
        check?: PakErrorCheck;
    });
    /** @type {PakErrorKind} */
    kind: PakErrorKind;
    /** @type {string | undefined} */
    url: string | undefined;
    /** @type {number | undefined} */
    status: number | undefined;
    /** @type {PakErrorSubject | undefined} */
    subject: PakErrorSubject | undefined;
    /** @type {PakErrorCheck | undefined} */
    check: PakErrorCheck | undefined;
}
/**
 * What went wrong, as a machine-readable word that says what to do about it:
 * - `network`: the request did not complete (no connection, connection reset), after retries;
 * - `cors`: the request failed and the bake is on another origin than the page: most likely its
 *   server does not allow this origin (Access-Control-Allow-Origin);
 * - `timeout`: the server sent nothing for longer than the request timeout (`timeoutMs`), or a
 *   read took longer than its deadline (`deadlineMs`);
 * - `aborted`: the caller's AbortSignal fired;
 * - `http`: the server answered with a status other than 2xx (`status` holds it), after retries
 *   for 5xx and 429; a 404 for a file the bake lists means the bake is incomplete on the server;
 * - `content-type`: the server answered with an HTML page where the bake's bytes were expected
 *   (a single-page-app fallback or an error page served with 200);
 * - `format`: the bytes are not what the format allows (damaged or cut file), or a file (or a
 *   boot pack entry) larger than the reader's limit for it (the message names the option);
 * - `integrity`: well-formed bytes whose size, CRC-32 or SHA-256 disagree with the bake;
 * - `not-found`: a namespace or file id the bake does not hold;
 * - `generation-gone`: the generation a bake is pinned to has been pruned from the server (its
 *   index is gone, and a file of it with it): open the latest generation (`bake.latest()`);
 * - `usage`: a bad argument or an environment that cannot run the reader.
 */
export type PakErrorKind = "network" | "cors" | "timeout" | "aborted" | "http" | "content-type" | "format" | "integrity" | "not-found" | "generation-gone" | "usage";
/**
 * The file a PakError is about, when it is about one of the bake's files (`generation`: a
 * generation's index or generations.json).
 */
export type PakErrorSubject = "manifest" | "catalog" | "shard" | "link" | "boot-pack" | "generation";
/**
 * What an `integrity` error found: the size, the SHA-256 or the CRC-32 disagrees.
 */
export type PakErrorCheck = "size" | "digest" | "crc";
