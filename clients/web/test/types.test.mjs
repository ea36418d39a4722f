// Types for TypeScript users: the JSDoc passes a strict check, the shipped declarations are the
// ones the JSDoc generates, and a strict consumer importing the package by name compiles against
// them (and fails where it misuses the API, so the types are not `any`).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { webDir } from './support.mjs';

const tscPath = path.join(webDir, 'node_modules', 'typescript', 'bin', 'tsc');
const tsc = (args, cwd = webDir) => spawnSync(process.execPath, [tscPath, ...args], { cwd, encoding: 'utf8' });

test('tsc --checkJs --strict accepts the module and the page', () => {
  const r = tsc(['-p', 'tsconfig.json']);
  assert.equal(r.status, 0, r.stdout + r.stderr);
});

test('the shipped declarations are the ones the JSDoc generates', (t) => {
  const out = mkdtempSync(path.join(os.tmpdir(), 'pak-types-'));
  t.after(() => rmSync(out, { recursive: true, force: true }));
  const r = tsc(['-p', 'tsconfig.types.json', '--outDir', out]);
  assert.equal(r.status, 0, r.stdout + r.stderr);
  assert.equal(readFileSync(path.join(out, 'pak-reader.d.ts'), 'utf8'), readFileSync(path.join(webDir, 'types', 'pak-reader.d.ts'), 'utf8'), 'run `npm run types` in clients/web');
});

test('a strict TypeScript consumer compiles against the package, and misuse does not', (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'pak-consumer-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  mkdirSync(path.join(dir, 'node_modules'));
  symlinkSync(webDir, path.join(dir, 'node_modules', 'pak-slicer-web-reader'));
  writeFileSync(path.join(dir, 'package.json'), '{ "type": "module" }\n');
  writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({
    compilerOptions: { strict: true, noEmit: true, target: 'es2022', module: 'nodenext', moduleResolution: 'nodenext', lib: ['es2022', 'dom'], types: [] },
    files: ['main.ts'],
  }));
  const good = `import { openBake, PakError, type Bake, type CheckedFile, type PakErrorKind } from 'pak-slicer-web-reader';
const bake: Bake = await openBake('https://cdn.example/bake/', { concurrency: 8, timeoutMs: 5000 });
const ctl = new AbortController();
const f: CheckedFile = await bake.fileByLink('eor/portal', 0x0e000002, { signal: ctl.signal });
const link: string | undefined = f.linkUrl;
const size: number = f.size + f.bytes.length;
try { await bake.file('eor/portal', 1); } catch (e) {
  if (e instanceof PakError) { const k: PakErrorKind = e.kind; const s: number | undefined = e.status; console.log(k, s); }
}
const boot = await bake.bootPack();
const data: Uint8Array = boot.read('eor/cell', 0xa9b4fffe);
console.log(link, size, data.length);
`;
  writeFileSync(path.join(dir, 'main.ts'), good);
  const ok = tsc(['-p', 'tsconfig.json'], dir);
  assert.equal(ok.status, 0, ok.stdout + ok.stderr);
  writeFileSync(path.join(dir, 'main.ts'), `import { openBake } from 'pak-slicer-web-reader';\nconst bake = await openBake('x');\nawait bake.file(1, 'eor/portal');\n`);
  const bad = tsc(['-p', 'tsconfig.json'], dir);
  assert.notEqual(bad.status, 0);
  assert.match(bad.stdout, /main\.ts\(3,\d+\): error TS2345/);
});
