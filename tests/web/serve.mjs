// Starting vitreo-sim serve and a headless chromium for the page tests and the benchmark.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chromium } from 'playwright-core';

// vitreo-sim serve on a free port (or `port`); resolves once it says where it serves.
export function startServer(sim, extra = [], prefix = [], port = 0) {
  const argv = [...prefix, sim, 'serve', '--port', String(port), ...extra];
  const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/serving (http:\/\/127\.0\.0\.1:(\d+)\/)\n/);
      if (m) resolve({ child, url: m[1], port: Number(m[2]), stderr: () => stderr });
    });
    child.on('exit', (code) => reject(new Error(`vitreo-sim serve ended (${code}) before serving: ${stderr}`)));
  });
}

// Debian's chromium from PATH: no browser is downloaded.
export function chromiumPath() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      const path = execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
      if (path && existsSync(path)) return path;
    } catch {}
  }
  throw new Error('chromium is not on PATH (scripts/install-deps installs it)');
}

export async function launch(args = []) {
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args });
}

// Ends the server as a user would and waits for it to go.
export function endServer(server) {
  return new Promise((resolve) => {
    if (server.child.exitCode !== null || server.child.signalCode) return resolve(server.child.signalCode);
    server.child.on('exit', (code, signal) => resolve(signal || code));
    server.child.kill('SIGTERM');
  });
}
