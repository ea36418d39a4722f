// A bake of a chosen number of files for the browser benchmark, built once and kept under the
// build folder: the `large` sample world (pak-worldgen, with its archive form), an archive of
// every k-th of its entries (plus the boot landblock's cells, which the boot pack holds), and a
// schema-2 bake of that archive. A stamp beside the bake names the world and the count, so a
// later run with the same count reuses it.
// Environment: PAK_WORLDGEN and PAK_SLICER (default: the programs of the build folder that holds
// PAK_WEB_WORK, i.e. build/clients/web).
import { execFileSync } from 'node:child_process';
import { existsSync, promises as fsp, readFileSync } from 'node:fs';
import path from 'node:path';
import { Archive } from '../pak-reader.js';
import { subsetArchive } from '../test/support.mjs';

/** The boot landblock's cells: the boot pack's contents, kept in every subset. */
const isBootCell = (/** @type {{ namespace: string, fileId: number }} */ e) => e.namespace === 'eor/cell' && e.fileId >>> 16 === 0xa9b4;

/**
 * Resolves to the folder of a schema-2 bake of about `files` files (exactly `files` unless the
 * world has fewer), building what is missing under `work`/bench-large.
 * @param {string} work PAK_WEB_WORK @param {number} files
 */
export async function largeBake(work, files) {
  const build = path.resolve(work, '..', '..');
  const worldgen = process.env.PAK_WORLDGEN ?? path.join(build, 'tools', 'worldgen', 'pak-worldgen');
  const slicer = process.env.PAK_SLICER ?? path.join(build, 'src', 'cli', 'pak-slicer');
  for (const p of [worldgen, slicer]) if (!existsSync(p)) throw new Error(`${p} does not exist: build the pak-slicer and pak-worldgen targets first (or set PAK_WORLDGEN and PAK_SLICER)`);
  const dir = path.join(work, 'bench-large');
  const world = path.join(dir, 'world');
  const bake = path.join(dir, `bake-${files}`);
  const run = (/** @type {string} */ cmd, /** @type {string[]} */ args) => {
    console.error(`$ ${path.basename(cmd)} ${args.join(' ')}`);
    // Their messages go to standard error: standard output carries the benchmark's figures.
    execFileSync(cmd, args, { stdio: ['ignore', 2, 2] });
  };
  // --reuse: the world (about 3.4 GB with its archive) is written once.
  run(worldgen, ['--preset', 'large', '--archive', '--reuse', '--output', world]);
  const stamp = `${(await fsp.readFile(path.join(world, '.worldgen-stamp'), 'utf8')).trim()} files=${files}\n`;
  const stampFile = path.join(dir, `bake-${files}.stamp`);
  if (existsSync(path.join(bake, 'manifest.json')) && existsSync(stampFile) && (await fsp.readFile(stampFile, 'utf8')) === stamp) return bake;

  const source = readFileSync(path.join(world, 'world.qfa'));
  const entries = new Archive(source).entries();
  const boot = entries.filter(isBootCell).length;
  const step = Math.max(1, Math.floor(entries.length / Math.max(1, files - boot)));
  /** @type {Set<number>} */
  const keep = new Set();
  for (const e of entries) if (isBootCell(e)) keep.add(e.index);
  for (let i = 0; i < entries.length && keep.size < files; i += step) keep.add(i);
  const subset = path.join(dir, `world-${files}.qfa`);
  await fsp.writeFile(subset, subsetArchive(source, (e) => keep.has(e.index)));
  await fsp.rm(bake, { recursive: true, force: true });
  await fsp.rm(stampFile, { force: true });
  run(slicer, ['--input', subset, '--manifest-version', '2', '--no-sync', '--output', bake]);
  await fsp.rm(subset);
  await fsp.writeFile(stampFile, stamp);
  return bake;
}
