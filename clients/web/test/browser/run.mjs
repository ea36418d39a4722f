// Runs the browser test when Chromium and nginx are installed; otherwise reports the skip with
// exit status 77, which CTest counts as skipped.
import { spawnSync } from 'node:child_process';
import { accessSync, constants, existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const executable = (p) => {
  try {
    accessSync(p, constants.X_OK);
    return true;
  } catch {
    return false;
  }
};
const nginx = process.env.PAK_NGINX ?? '/usr/sbin/nginx';
const missing = [['/usr/bin/chromium', 'chromium'], [nginx, 'nginx-light']].filter(([p]) => !executable(p));
if (missing.length > 0) {
  console.log(`SKIP: the browser test needs ${missing.map(([p, pkg]) => `${p} (Debian package ${pkg})`).join(' and ')}; run scripts/install-deps.sh`);
  process.exit(77);
}
if (!existsSync(path.join(here, '..', '..', 'node_modules', 'puppeteer-core'))) {
  console.error('browser test: clients/web/node_modules is missing puppeteer-core; run scripts/install-deps.sh (npm ci in clients/web)');
  process.exit(1);
}
const r = spawnSync(process.execPath, ['--test', '--test-reporter=tap', path.join(here, 'browser.test.mjs')], { stdio: 'inherit' });
process.exit(r.status ?? 1);
