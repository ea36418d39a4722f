// Run by `npm pack` and `npm publish`: puts into the package what it ships without keeping a
// second copy in the repository: the zstd decoder the page's import map names (fzstd.js, with its
// licence) and the project's LICENSE.
import { copyFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const copies = [
  ['node_modules/fzstd/esm/index.mjs', 'fzstd.js'],
  ['node_modules/fzstd/LICENSE', 'fzstd.LICENSE'],
  ['../../LICENSE', 'LICENSE'],
];
for (const [from, to] of copies) copyFileSync(path.join(here, from), path.join(here, to));
