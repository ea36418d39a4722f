// Browser benchmark of the reader (measured, never asserted): in one Chromium against nginx on
// loopback, with the shipped nginx-bake.conf,
//   1. every file of the demo bake by content address through the module, against the same
//      requests made with plain fetch at the same concurrency (rounds alternate, medians kept);
//   2. the page's full check (every file by content address and by link), files per second,
//      against plain fetch of the same URLs, made the same way (content addresses revalidated,
//      links not answered from the cache) at the same concurrency: rounds alternate which goes
//      first, medians kept, and the ratio of the two rates;
//   3. decoding a million-entry catalog, median of seven.
// Run after the web fixtures exist:
//   cd build && ctest -R web_fixtures && cd .. && PAK_WEB_WORK=$PWD/build/clients/web node clients/web/bench/browser-bench.mjs
// FILES=100000 runs part 2 alone on a bake of that many files of the `large` sample world, built
// on first use and kept under $PAK_WEB_WORK/bench-large (about 3.5 GB; see large-bake.mjs).
// ROUNDS (default 5; part 2 at FILES: 1) sets the rounds; PLAIN_FIRST=1 starts part 2 with plain fetch.
// The figures go to standard output and $PAK_WEB_WORK/bench/browser-bench.json (bench-FILES.json).
import { promises as fsp } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { installPage, launchChromium, startNginx } from '../test/browser/harness.mjs';
import { fixtures, randomCatalog, truthFromV1 } from '../test/support.mjs';
import { largeBake } from './large-bake.mjs';

const FILES = process.env.FILES ? Number(process.env.FILES) : 0;
if (!(Number.isInteger(FILES) && FILES >= 0)) throw new Error(`FILES must be a whole number, not ${process.env.FILES}`);
const fx = FILES ? { work: /** @type {string} */ (process.env.PAK_WEB_WORK) } : fixtures();
if (!fx.work) throw new Error('PAK_WEB_WORK is not set (build/clients/web)');
const work = path.join(fx.work, 'bench');
const site = path.join(work, 'site');
const ROUNDS = Number(process.env.ROUNDS ?? (FILES ? 1 : 5));
const CHECK_ROUNDS = Number(process.env.ROUNDS ?? (FILES ? 1 : 3));
const CONCURRENCY = 16;
// PLAIN_FIRST=1: plain fetch goes first in the first round of part 2 (runs of one round alternate so).
const PLAIN_FIRST = process.env.PLAIN_FIRST === '1';

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const round = (x) => Math.round(x * 10) / 10;
const load = () => os.loadavg().map(round);

const bakeDir = FILES ? await largeBake(fx.work, FILES) : /** @type {string} */ (fx.v2);
const loadAtStart = load();
const started = new Date().toISOString();
await fsp.rm(site, { recursive: true, force: true });
await fsp.rm(path.join(work, 'chromium-profile'), { recursive: true, force: true });
await fsp.mkdir(site, { recursive: true });
await installPage(path.join(site, 'reader'));
await fsp.symlink(bakeDir, path.join(site, 'bake'));
if (!FILES) await fsp.writeFile(path.join(site, 'million.bin'), randomCatalog(1_000_000).bytes);
const server = await startNginx(site, path.join(work, 'nginx'));
let browser;
try {
  browser = await launchChromium(path.join(work, 'chromium-profile'), { watchNetwork: false, protocolTimeoutMs: 6 * 3600_000 });
  const page = await browser.newPage();
  await page.goto(`${server.a}reader/index.html?base=../bake/`);
  const opened = await page.evaluate(() => window.pakPage.opened);
  if (!opened.ok) throw new Error(`the page did not open the bake: ${opened.error}`);

  // 1. Module against plain fetch, same URLs, same concurrency, both revalidating (no-cache).
  let reads = null;
  if (!FILES) {
    const truth = truthFromV1(fx.v1);
    const list = [...truth.files.values()].map((f) => ({ ns: f.ns, id: f.id, url: `${server.a}bake/shards/${f.sha256.slice(0, 2)}/${f.sha256.slice(0, 32)}.bin` }));
    reads = await page.evaluate(async (files, rounds, concurrency) => {
      const m = await import(new URL('pak-reader.js', location.href).href);
      const bake = await m.openBake('../bake/', { concurrency });
      for (const ns of bake.namespaces) await bake.catalog(ns);
      const pool = async (fn) => {
        let next = 0;
        await Promise.all(Array.from({ length: concurrency }, async () => {
          while (next < files.length) await fn(files[next++]);
        }));
      };
      const plain = () => pool(async (f) => {
        const res = await fetch(f.url, { cache: 'no-cache' });
        await res.arrayBuffer();
        if (!res.ok) throw new Error(f.url);
      });
      // The module is given every read at once: its scheduler bounds them.
      const viaModule = () => Promise.all(files.map((f) => bake.file(f.ns, f.id, { fresh: true })));
      await plain();
      await viaModule();
      const out = { plainMs: [], moduleMs: [] };
      for (let r = 0; r < rounds; r++) {
        for (const [name, fn] of r % 2 ? [['moduleMs', viaModule], ['plainMs', plain]] : [['plainMs', plain], ['moduleMs', viaModule]]) {
          const t0 = performance.now();
          await fn();
          out[name].push(performance.now() - t0);
        }
      }
      return out;
    }, list, ROUNDS, CONCURRENCY);
  }

  // 2. The page's full check, and plain fetch of the same URLs made the same way at the same
  //    concurrency (what the browser and server allow on this machine), rounds alternating which
  //    goes first. The check asks for each file by content address revalidating the browser's
  //    copy (`no-cache`) and by link past the cache (`no-store`); so does plain fetch here.
  const urlCount = await page.evaluate(async () => {
    const m = await import(new URL('pak-reader.js', location.href).href);
    const bake = await m.openBake('../bake/');
    /** @type {[string, RequestCache][]} */
    const urls = [];
    for (const ns of bake.namespaces) {
      const cat = await bake.catalog(ns);
      for (let i = 0; i < cat.length; i++) urls.push([bake.shardUrl(cat.digestHex(i)), 'no-cache'], [bake.linkUrl(ns, cat.ids[i]), 'no-store']);
    }
    window.benchUrls = urls;
    return urls.length;
  });
  const plainFetch = () =>
    page.evaluate(async (concurrency) => {
      const urls = window.benchUrls;
      let next = 0;
      const t0 = performance.now();
      await Promise.all(Array.from({ length: concurrency }, async () => {
        while (next < urls.length) {
          const [url, cache] = urls[next++];
          const res = await fetch(url, { cache });
          await res.arrayBuffer();
          if (!res.ok) throw new Error(`HTTP ${res.status} from ${url}`);
        }
      }));
      return performance.now() - t0;
    }, CONCURRENCY);
  const fullCheck = async () => {
    const c = await page.evaluate(() => window.pakPage.fullCheck());
    if (c.findings.length) throw new Error(`full check found ${c.findings.length} problems, the first: ${JSON.stringify(c.findings[0])}`);
    return c.check;
  };
  const checks = [];
  const ceiling = [];
  for (let r = 0; r < CHECK_ROUNDS; r++) {
    const order = (r + (PLAIN_FIRST ? 1 : 0)) % 2 ? ['plain', 'check'] : ['check', 'plain'];
    for (const what of order) {
      const at = { startedAt: new Date().toISOString(), loadAverage: load() };
      if (what === 'check') {
        const c = await fullCheck();
        checks.push({ ...at, ms: round(c.ms), files: c.checkedEntries, reads: c.reads, filesPerSecond: Math.round(c.checkedEntries / (c.ms / 1000)) });
      } else {
        const ms = await plainFetch();
        ceiling.push({ ...at, ms: round(ms), files: urlCount / 2, requests: urlCount, filesPerSecond: Math.round(urlCount / 2 / (ms / 1000)) });
      }
      console.error(JSON.stringify({ what, ...(what === 'check' ? checks : ceiling).at(-1) }));
    }
  }
  const checkRate = median(checks.map((c) => c.filesPerSecond));
  const plainRate = median(ceiling.map((c) => c.filesPerSecond));

  // 3. A million-entry catalog.
  let decode = null;
  if (!FILES)
    decode = await page.evaluate(async (url) => {
      const m = await import(new URL('pak-reader.js', location.href).href);
      const bytes = new Uint8Array(await (await fetch(url)).arrayBuffer());
      const ms = [];
      for (let i = 0; i < 7; i++) {
        const s = performance.now();
        m.decodeCatalog(bytes, { namespace: 'bench' });
        ms.push(performance.now() - s);
      }
      return ms;
    }, `${server.a}million.bin`);

  const result = {
    started,
    ended: new Date().toISOString(),
    loadAverage: { atStart: loadAtStart, atEnd: load() },
    cpus: os.cpus().length,
    bake: bakeDir,
    files: urlCount / 2,
    concurrency: CONCURRENCY,
    firstInRound1: PLAIN_FIRST ? 'plain' : 'check',
    ...(reads && {
      byAddress: {
        plainFetchMs: reads.plainMs.map(round),
        moduleMs: reads.moduleMs.map(round),
        medianRatio: round(median(reads.moduleMs) / median(reads.plainMs) * 100) / 100,
      },
    }),
    fullCheck: checks,
    sameRequestsPlainFetch: ceiling,
    fullCheckAgainstPlainFetch: { medianFilesPerSecond: checkRate, plainMedianFilesPerSecond: plainRate, ratio: Math.round((checkRate / plainRate) * 100) / 100 },
    ...(decode && { millionCatalog: { decodeMs: decode.map(round), medianMs: round(median(decode)), medianEntriesPerSecond: Math.round(1e6 / (median(decode) / 1000)) } }),
  };
  await fsp.writeFile(path.join(work, FILES ? `bench-${FILES}.json` : 'browser-bench.json'), JSON.stringify(result, null, 2) + '\n');
  console.log(JSON.stringify(result, null, 2));
} finally {
  await browser?.close().catch(() => {});
  await server.stop();
}
