// The browser reader's one public entry: everything it exports, gathered from the modules in lib/.
//
// The reader reads a pak-slicer bake over HTTP the way a game client does: manifest.json, the
// namespace catalogs, content-addressed shards, the link tree and the boot archive (boot.qfa),
// pinned to the generation it opened where the bake keeps generations.
// Every byte handed out has been checked against the bake's own digests; every failure is a
// PakError. Each opened bake has one request scheduler: bounded requests in flight, timeouts,
// aborts, retries, shared requests in flight and a small cache of verified files
// (docs/browser-reader.md).
//
// Usage:
//   import { openBake } from './pak-reader.js';
//   const bake = await openBake('https://cdn.example/bake/');
//   const file = await bake.file('eor/portal', 0x0e000002);   // { bytes, size, digest, url, ... }
//
// Each module below imports only modules listed before it, and is re-exported whole: it holds
// nothing but the API (its values and its JSDoc types alike). What they share beyond the API lives
// in lib/format.js (bytes) and lib/calls.js (argument checks, aborts, shared work), which are not
// re-exported.
export * from './lib/errors.js';
export * from './lib/names.js';
export * from './lib/options.js';
export * from './lib/catalog.js';
export * from './lib/zstd.js';
export * from './lib/archive.js';
export * from './lib/manifest.js';
export * from './lib/generation.js';
export * from './lib/scheduler.js';
export * from './lib/bake.js';
