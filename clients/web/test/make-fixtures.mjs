// Builds the fixtures of the web reader's tests with the project's own programs: a demo world
// (DAT files and its archive form) and two fresh bakes of it, schema 2 and schema 1; and a
// re-deploy: a copy of the schema-2 bake baked over with another world (bake-v2-next); and a small
// world of a few hundred of the demo world's files (every twelfth entry and the boot landblock's
// cells), baked both ways, for the tests that read every file (bake-small-v2, bake-small-v1), and
// re-deployed with some of its files changed, dropped and added (bake-small-v2-next).
// Environment: PAK_WORLDGEN and PAK_SLICER (the built programs), PAK_WEB_WORK (output folder).
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, readFileSync, rmSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { subsetArchive } from './support.mjs';

const need = (name) => {
  const v = process.env[name];
  if (!v) {
    console.error(`make-fixtures: environment variable ${name} is not set (CTest sets it)`);
    process.exit(1);
  }
  return v;
};
const worldgen = need('PAK_WORLDGEN');
const slicer = need('PAK_SLICER');
const work = need('PAK_WEB_WORK');
for (const p of [worldgen, slicer]) {
  if (!existsSync(p)) {
    console.error(`make-fixtures: ${p} does not exist: build the pak-slicer and pak-worldgen targets first`);
    process.exit(1);
  }
}

const run = (cmd, args) => {
  console.log(`$ ${path.basename(cmd)} ${args.join(' ')}`);
  execFileSync(cmd, args, { stdio: 'inherit' });
};

mkdirSync(work, { recursive: true });
const world = path.join(work, 'world');
// --reuse keeps a world generated earlier with the same preset, seed and archive choice.
run(worldgen, ['--preset', 'demo', '--archive', '--reuse', '--output', world]);
const inputs = ['--eor-portal', `${world}/client_portal.dat`, '--eor-cell', `${world}/client_cell_1.dat`,
  '--eor-local', `${world}/client_local_English.dat`];
for (const [dir, version] of [['bake-v2', '2'], ['bake-v1', '1']]) {
  const out = path.join(work, dir);
  rmSync(out, { recursive: true, force: true });
  // Fixtures need no flush to the disk: --no-sync, as for every bake below.
  run(slicer, [...inputs, '--manifest-version', version, '--no-sync', '--output', out]);
}

// The same folder re-deployed: another seed's world baked over a copy of the schema-2 bake, the way
// a deployer re-runs the tool on the folder being served (old shards stay until a prune).
const next = path.join(work, 'world-next');
run(worldgen, ['--preset', 'demo', '--seed', '2', '--reuse', '--output', next]);
const redeployed = path.join(work, 'bake-v2-next');
rmSync(redeployed, { recursive: true, force: true });
cpSync(path.join(work, 'bake-v2'), redeployed, { recursive: true, verbatimSymlinks: true });
run(slicer, ['--eor-portal', `${next}/client_portal.dat`, '--eor-cell', `${next}/client_cell_1.dat`,
  '--eor-local', `${next}/client_local_English.dat`, '--manifest-version', '2', '--no-sync', '--output', redeployed]);

const small = path.join(work, 'world-small.qfa');
const inSmall = (e) => e.index % 12 === 0 || (e.namespace === 'eor/cell' && e.fileId >>> 16 === 0xa9b4);
writeFileSync(small, subsetArchive(readFileSync(path.join(world, 'world.qfa')), inSmall));
for (const [dir, version] of [['bake-small-v2', '2'], ['bake-small-v1', '1']]) {
  const out = path.join(work, dir);
  rmSync(out, { recursive: true, force: true });
  run(slicer, ['--input', small, '--manifest-version', version, '--no-sync', '--output', out]);
}

// The small world re-deployed, for the tests that read all of one generation while the next is
// published: the same entries of the demo world with a tenth of its files patched (same ids: most
// files keep their bytes, some in each namespace change), less every eighth of them and with about
// as many others added (its boot pack differs too); baked over a copy of bake-small-v2 as
// bake-v2-next is over bake-v2.
const patched = path.join(work, 'world-patched');
run(worldgen, ['--preset', 'demo', '--patch', '10', '--archive', '--reuse', '--output', patched]);
const smallNext = path.join(work, 'world-small-next.qfa');
writeFileSync(smallNext, subsetArchive(readFileSync(path.join(patched, 'world.qfa')), (e) => (inSmall(e) && e.index % 96 !== 0) || e.index % 96 === 6));
const smallRedeployed = path.join(work, 'bake-small-v2-next');
rmSync(smallRedeployed, { recursive: true, force: true });
cpSync(path.join(work, 'bake-small-v2'), smallRedeployed, { recursive: true, verbatimSymlinks: true });
run(slicer, ['--input', smallNext, '--manifest-version', '2', '--no-sync', '--output', smallRedeployed]);
