// Types for TypeScript users: the JSDoc passes a strict check, the shipped declarations are the
// ones the JSDoc generates and hold no internal member, and a strict consumer importing the package
// by name compiles against them (and fails where it misuses the API, so the types are not `any`),
// in a browser project and in a node project without the DOM, with the oldest TypeScript the
// package declares and the newest. And the package as `npm pack` makes it holds what it needs.
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { webDir } from './support.mjs';

const pkg = JSON.parse(readFileSync(path.join(webDir, 'package.json'), 'utf8'));
// The newest TypeScript is the project's own; the oldest, the minimum the package declares.
const compilers = { newest: 'typescript', oldest: 'typescript-5.0' };
const tscOf = (name) => path.join(webDir, 'node_modules', name, 'bin', 'tsc');
const tsc = (args, cwd = webDir, name = 'typescript') => spawnSync(process.execPath, [tscOf(name), ...args], { cwd, encoding: 'utf8' });
/** tsc run in the background: { status, stdout, stderr }. */
const tscAsync = (args, cwd, name) =>
  new Promise((resolve) => execFile(process.execPath, [tscOf(name), ...args], { cwd, encoding: 'utf8' }, (e, stdout, stderr) => resolve({ status: e ? (e.code ?? 1) : 0, stdout, stderr })));

// One run of tsc both checks the module and the page (strict, checkJs) and writes their declarations.
test('tsc --checkJs --strict accepts the module and the page, and the shipped declarations are the ones the JSDoc generates', (t) => {
  const out = mkdtempSync(path.join(os.tmpdir(), 'pak-types-'));
  t.after(() => rmSync(out, { recursive: true, force: true }));
  const r = tsc(['-p', 'tsconfig.json', '--noEmit', 'false', '--declaration', '--emitDeclarationOnly', '--outDir', out]);
  assert.equal(r.status, 0, r.stdout + r.stderr);
  // The module's declarations are its entry's and those of every module under lib/; the page's
  // are not shipped.
  const declarations = (dir) => readdirSync(dir, { recursive: true }).filter((f) => f.endsWith('.d.ts') && (f === 'pak-reader.d.ts' || f.startsWith(`lib${path.sep}`))).sort();
  const names = declarations(path.join(webDir, 'types'));
  assert.deepEqual(names, declarations(out), 'run `npm run types` in clients/web');
  assert.ok(names.includes('pak-reader.d.ts') && names.includes(path.join('lib', 'bake.d.ts')), names.join(' '));
  for (const name of names) {
    const shipped = readFileSync(path.join(webDir, 'types', name), 'utf8');
    assert.equal(readFileSync(path.join(out, name), 'utf8'), shipped, `${name}: run \`npm run types\` in clients/web`);
    // Internals are private (#) members: none is declared, none of the DOM-only types either.
    assert.deepEqual(shipped.match(/^\s+(?:_\w+|#(?!private;)\w+)[(:?]/gm), null, name);
    for (const word of ['_acquire', '_once', '_verify', 'RequestCache', 'SubtleCrypto', 'Uint8Array<']) assert.ok(!shipped.includes(word), `${name}: ${word}`);
  }
});

test('the package declares the oldest TypeScript this test compiles with', () => {
  const oldest = JSON.parse(readFileSync(path.join(webDir, 'node_modules', compilers.oldest, 'package.json'), 'utf8')).version;
  assert.equal(pkg.peerDependencies.typescript, `>=${oldest.split('.').slice(0, 2).join('.')}`);
  assert.equal(pkg.peerDependenciesMeta.typescript.optional, true);
});

const consumers = {
  // A page: the DOM library, no node types.
  browser: { lib: ['es2022', 'dom'], types: [], extra: `const digests = crypto.subtle;\n` },
  // A node program: node's types alone, no DOM.
  node: { lib: ['es2022'], types: ['node'], extra: `import { webcrypto } from 'node:crypto';\nconst digests = webcrypto.subtle;\n` },
};
const good = (extra) => `${extra}import { openBake, PakError, type Bake, type CheckedFile, type PakErrorKind } from 'pak-slicer-web-reader';
const bake: Bake = await openBake('https://cdn.example/bake/', { concurrency: 8, timeoutMs: 5000, deadlineMs: 60000, maxShardBytes: 2 ** 20, subtle: digests });
const ctl = new AbortController();
const f: CheckedFile = await bake.fileByLink('eor/portal', 0x0e000002, { signal: ctl.signal });
const link: string | undefined = f.linkUrl;
const size: number = f.size + f.bytes.length;
try { await bake.file('eor/portal', 1); } catch (e) {
  if (e instanceof PakError) { const k: PakErrorKind = e.kind; const s: number | undefined = e.status; console.log(k, s); }
}
const boot = await bake.bootPack();
const data: Uint8Array = boot.read('eor/cell', 0xa9b4fffe);
const later: Uint8Array = await boot.readAsync('eor/cell', 0xa9b4fffe, { signal: ctl.signal });
console.log(link, size, data.length, later.length);
const pinned: number | undefined = bake.pinned?.number;
const next: Bake = await bake.latest({ signal: ctl.signal });
const history = await next.generations();
if (history) { const oldest: Bake = await next.openGeneration(history.generations[history.generations.length - 1]); console.log(oldest.pinned?.publishedAt); }
const gone: PakErrorKind = 'generation-gone';
console.log(pinned, gone);
`;
// Misuse fails to compile, so the types are not \`any\`.
const misuse = `import { openBake } from 'pak-slicer-web-reader';\nconst bake = await openBake('x');\nawait bake.file(1, 'eor/portal');\nexport {};\n`;

test('a strict consumer compiles against the package, in a browser and a node project, with the oldest and the newest TypeScript; misuse does not', async (t) => {
  const runs = [];
  for (const [consumer, setup] of Object.entries(consumers))
    for (const [age, compiler] of Object.entries(compilers)) {
      const dir = mkdtempSync(path.join(os.tmpdir(), 'pak-consumer-'));
      t.after(() => rmSync(dir, { recursive: true, force: true }));
      mkdirSync(path.join(dir, 'node_modules', '@types'), { recursive: true });
      symlinkSync(webDir, path.join(dir, 'node_modules', 'pak-slicer-web-reader'));
      symlinkSync(path.join(webDir, 'node_modules', '@types', 'node'), path.join(dir, 'node_modules', '@types', 'node'));
      writeFileSync(path.join(dir, 'package.json'), '{ "type": "module" }\n');
      writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({
        compilerOptions: { strict: true, noEmit: true, skipLibCheck: false, target: 'es2022', module: 'nodenext', moduleResolution: 'nodenext', lib: setup.lib, types: setup.types },
        files: ['main.ts', 'misuse.ts'],
      }));
      writeFileSync(path.join(dir, 'main.ts'), good(setup.extra));
      writeFileSync(path.join(dir, 'misuse.ts'), misuse);
      runs.push(tscAsync(['-p', 'tsconfig.json'], dir, compiler).then((r) => ({ name: `${consumer} project, ${age} TypeScript`, ...r })));
    }
  for (const r of await Promise.all(runs)) {
    // Exactly one error, the misuse's: the rest of the program and the declarations compile.
    const errors = r.stdout.split('\n').filter((l) => /error TS\d+/.test(l));
    assert.equal(errors.length, 1, `${r.name}:\n${r.stdout}${r.stderr}`);
    assert.match(errors[0], /^misuse\.ts\(3,\d+\): error TS2345/, r.name);
  }
});

test('npm pack: a public package with its licence, its README and every file the page loads', () => {
  assert.notEqual(pkg.private, true);
  const r = spawnSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts=false'], { cwd: webDir, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const packed = new Set(JSON.parse(r.stdout)[0].files.map((f) => f.path));
  const types = readdirSync(path.join(webDir, 'types'), { recursive: true }).filter((f) => f.endsWith('.d.ts')).map((f) => `types/${f.split(path.sep).join('/')}`);
  for (const name of ['LICENSE', 'README.md', 'package.json', 'pak-reader.js', 'types/pak-reader.d.ts', ...types, 'nginx-bake.conf', 'fzstd.LICENSE'])
    assert.ok(packed.has(name), `${name} is not in the package: ${[...packed].join(' ')}`);
  assert.equal(readFileSync(path.join(webDir, 'LICENSE'), 'utf8'), readFileSync(path.join(webDir, '..', '..', 'LICENSE'), 'utf8'));
  // Every file index.html loads (scripts, the import map's targets) and every module they import
  // or re-export, a relative name taken from the folder of the module that names it.
  const html = readFileSync(path.join(webDir, 'index.html'), 'utf8');
  const map = JSON.parse(/<script type="importmap">(.*?)<\/script>/s.exec(html)[1]).imports;
  const loaded = [...html.matchAll(/<script[^>]* src="([^"]+)"/g)].map((m) => m[1]);
  const seen = new Set();
  const visit = (name) => {
    if (seen.has(name)) return;
    seen.add(name);
    assert.ok(packed.has(name), `${name}, loaded by the page, is not in the package`);
    for (const m of readFileSync(path.join(webDir, name), 'utf8').matchAll(/^\s*(?:import|export)\s[^'";=(]*?\sfrom\s*['"]([^'"]+)['"]|^\s*import\s*['"]([^'"]+)['"]/gm)) {
      const specifier = m[1] ?? m[2];
      visit(map[specifier] ? path.posix.normalize(map[specifier]) : path.posix.join(path.posix.dirname(name), specifier));
    }
  };
  for (const src of [...loaded, ...Object.values(map)]) visit(path.posix.normalize(src));
  for (const name of ['page.js', 'pak-reader.js', 'fzstd.js', 'lib/bake.js', 'lib/calls.js', 'page/view.js']) assert.ok(seen.has(name), `${name} not reached: ${[...seen].join(' ')}`);
});
