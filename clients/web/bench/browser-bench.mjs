// Browser benchmark of the reader (measured, never asserted): in one Chromium against nginx on
// loopback, with the shipped nginx-bake.conf,
//   1. every file of the demo bake by content address through the module, against the same
//      requests made with plain fetch at the same concurrency (rounds alternate, medians kept);
//   2. the page's full check (every file by content address and by link), files per second, and
//      the same requests with plain fetch (the ceiling this browser and server set);
//   3. decoding a million-entry catalog, median of seven.
// Run after the web fixtures exist:
//   cd build && ctest -R web_fixtures && cd .. && PAK_WEB_WORK=$PWD/build/clients/web node clients/web/bench/browser-bench.mjs
// The figures go to standard output and $PAK_WEB_WORK/bench/browser-bench.json.
import { promises as fsp } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { installPage, launchChromium, startNginx } from '../test/browser/harness.mjs';
import { fixtures, randomCatalog, truthFromV1 } from '../test/support.mjs';

const fx = fixtures();
const truth = truthFromV1(fx.v1);
const work = path.join(fx.work, 'bench');
const site = path.join(work, 'site');
const ROUNDS = Number(process.env.ROUNDS ?? 5);
const CONCURRENCY = 16;

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

await fsp.rm(work, { recursive: true, force: true });
await fsp.mkdir(site, { recursive: true });
await installPage(path.join(site, 'reader'));
await fsp.symlink(fx.v2, path.join(site, 'bake'));
await fsp.writeFile(path.join(site, 'million.bin'), randomCatalog(1_000_000).bytes);
const server = await startNginx(site, path.join(work, 'nginx'));
let browser;
try {
  browser = await launchChromium(path.join(work, 'chromium-profile'), { watchNetwork: false });
  const page = await browser.newPage();
  await page.goto(`${server.a}reader/index.html?base=../bake/`);
  const opened = await page.evaluate(() => window.pakPage.opened);
  if (!opened.ok) throw new Error(`the page did not open the bake: ${opened.error}`);
  const list = [...truth.files.values()].map((f) => ({ ns: f.ns, id: f.id, url: `${server.a}bake/shards/${f.sha256.slice(0, 2)}/${f.sha256.slice(0, 32)}.bin` }));

  // 1. Module against plain fetch, same URLs, same concurrency, both revalidating (no-cache).
  const reads = await page.evaluate(async (files, rounds, concurrency) => {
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

  // 2. The page's full check, and the same requests (every file by address and by link) made with
  //    plain fetch at the same concurrency: what the browser and server allow on this machine.
  const checks = [];
  const ceiling = [];
  for (let r = 0; r < 3; r++) {
    const c = await page.evaluate(() => window.pakPage.fullCheck());
    if (c.findings.length) throw new Error(`full check found ${c.findings.length} problems`);
    checks.push({ ms: c.check.ms, files: c.check.checkedEntries, reads: c.check.reads });
    ceiling.push(await page.evaluate(async (files, concurrency) => {
      const m = await import(new URL('pak-reader.js', location.href).href);
      const bake = await m.openBake('../bake/');
      const urls = files.flatMap((f) => [f.url, bake.linkUrl(f.ns, f.id)]);
      let next = 0;
      const t0 = performance.now();
      await Promise.all(Array.from({ length: concurrency }, async () => {
        while (next < urls.length) {
          const res = await fetch(urls[next++], { cache: 'no-cache' });
          await res.arrayBuffer();
          if (!res.ok) throw new Error(res.url);
        }
      }));
      return performance.now() - t0;
    }, list, CONCURRENCY));
  }

  // 3. A million-entry catalog.
  const decode = await page.evaluate(async (url) => {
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

  const round = (x) => Math.round(x * 10) / 10;
  const result = {
    when: new Date().toISOString(),
    loadAverage: os.loadavg().map(round),
    files: list.length,
    concurrency: CONCURRENCY,
    byAddress: {
      plainFetchMs: reads.plainMs.map(round),
      moduleMs: reads.moduleMs.map(round),
      medianRatio: round(median(reads.moduleMs) / median(reads.plainMs) * 100) / 100,
    },
    fullCheck: checks.map((c) => ({ ms: round(c.ms), files: c.files, reads: c.reads, filesPerSecond: Math.round(c.files / (c.ms / 1000)) })),
    sameRequestsPlainFetch: ceiling.map((ms) => ({ ms: round(ms), files: list.length, filesPerSecond: Math.round(list.length / (ms / 1000)) })),
    millionCatalog: { decodeMs: decode.map(round), medianMs: round(median(decode)), medianEntriesPerSecond: Math.round(1e6 / (median(decode) / 1000)) },
  };
  await fsp.writeFile(path.join(work, 'browser-bench.json'), JSON.stringify(result, null, 2) + '\n');
  console.log(JSON.stringify(result, null, 2));
} finally {
  await browser?.close().catch(() => {});
  await server.stop();
}
