/**
 * How a bake's requests are made, all optional:
 * - `concurrency`: requests in flight at once for this bake (default 16: browsers and node fail
 *   requests by the hundreds when thousands are started at once); in node, also the most
 *   connections the default fetch opens to one server;
 * - `timeoutMs`: how long a request may go without receiving anything, headers or any chunk of
 *   the body, before the attempt fails with kind `timeout` (default 30,000);
 * - `deadlineMs`: the most a request may take from its first attempt to its last byte, retries
 *   included, before it fails with kind `timeout` (default 0: no deadline);
 * - `retries`: further attempts after a network error, an idle timeout, a 5xx or a 429 (default
 *   2), waiting `retryDelayMs` (default 250) times 4^attempt between them;
 * - `cacheEntries`, `cacheBytes`: the cache of verified files by content address (default 256
 *   files and 32 MiB; 0 turns it off);
 * - `maxManifestBytes` (default 64 MiB), `maxCatalogBytes` (default 128 MiB, about six million
 *   entries), `maxShardBytes` (default 256 MiB), `maxBootPackBytes` (default 512 MiB): the most
 *   these files may hold; a larger claim of the manifest or a catalog is refused before any
 *   request, a longer body is cancelled as it arrives;
 * - `maxGenerationBytes` (default 16 MiB): the most a generation's index (generations/{m}.json) or
 *   the folder's history (generations.json) may hold;
 * - `maxEntryBytes` (default 16 MiB): the largest boot pack entry handed out, compressed or not
 *   (the zstd decoder's time grows with the square of an entry's size: 16 MiB take seconds).
 * @typedef {{ concurrency?: number, timeoutMs?: number, deadlineMs?: number, retries?: number, retryDelayMs?: number,
 *             cacheEntries?: number, cacheBytes?: number, maxManifestBytes?: number, maxCatalogBytes?: number,
 *             maxShardBytes?: number, maxBootPackBytes?: number, maxGenerationBytes?: number, maxEntryBytes?: number }} RequestOptions
 */
export const DEFAULTS: Readonly<{
    concurrency: 16;
    timeoutMs: 30000;
    deadlineMs: 0;
    retries: 2;
    retryDelayMs: 250;
    cacheEntries: 256;
    cacheBytes: number;
    maxManifestBytes: number;
    maxCatalogBytes: number;
    maxShardBytes: number;
    maxBootPackBytes: number;
    maxGenerationBytes: number;
    maxEntryBytes: number;
}>;
/**
 * How a bake's requests are made, all optional:
 * - `concurrency`: requests in flight at once for this bake (default 16: browsers and node fail
 *   requests by the hundreds when thousands are started at once); in node, also the most
 *   connections the default fetch opens to one server;
 * - `timeoutMs`: how long a request may go without receiving anything, headers or any chunk of
 *   the body, before the attempt fails with kind `timeout` (default 30,000);
 * - `deadlineMs`: the most a request may take from its first attempt to its last byte, retries
 *   included, before it fails with kind `timeout` (default 0: no deadline);
 * - `retries`: further attempts after a network error, an idle timeout, a 5xx or a 429 (default
 *   2), waiting `retryDelayMs` (default 250) times 4^attempt between them;
 * - `cacheEntries`, `cacheBytes`: the cache of verified files by content address (default 256
 *   files and 32 MiB; 0 turns it off);
 * - `maxManifestBytes` (default 64 MiB), `maxCatalogBytes` (default 128 MiB, about six million
 *   entries), `maxShardBytes` (default 256 MiB), `maxBootPackBytes` (default 512 MiB): the most
 *   these files may hold; a larger claim of the manifest or a catalog is refused before any
 *   request, a longer body is cancelled as it arrives;
 * - `maxGenerationBytes` (default 16 MiB): the most a generation's index (generations/{m}.json) or
 *   the folder's history (generations.json) may hold;
 * - `maxEntryBytes` (default 16 MiB): the largest boot pack entry handed out, compressed or not
 *   (the zstd decoder's time grows with the square of an entry's size: 16 MiB take seconds).
 */
export type RequestOptions = {
    concurrency?: number;
    timeoutMs?: number;
    deadlineMs?: number;
    retries?: number;
    retryDelayMs?: number;
    cacheEntries?: number;
    cacheBytes?: number;
    maxManifestBytes?: number;
    maxCatalogBytes?: number;
    maxShardBytes?: number;
    maxBootPackBytes?: number;
    maxGenerationBytes?: number;
    maxEntryBytes?: number;
};
