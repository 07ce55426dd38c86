// The esbuild plugin that applies this folder's patches to third-party packages (see patches/).
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { applyPatch, parsePatch } from 'diff';

// Changes to third-party packages, applied as the bundles read them: each file in patches/ is a
// unified diff named "<package>+<version>.patch" whose paths are relative to the package. A patch
// made for another version than the one installed, or one that no longer applies, stops the build.
// `here` is the web folder; `fail` reports a patch that cannot be used and stops.
export function patchesPlugin(here, fail) {
  const patched = new Map(); // absolute path -> parsed patch
  const folder = path.join(here, 'patches');
  for (const name of existsSync(folder) ? readdirSync(folder) : []) {
    const match = name.match(/^(.+)\+([^+]+)\.patch$/);
    if (!match) fail(`patches/${name}: not named <package>+<version>.patch`);
    const [, pkg, version] = match;
    const installed = JSON.parse(readFileSync(path.join(here, 'node_modules', pkg, 'package.json'), 'utf8')).version;
    if (installed !== version) fail(`patches/${name} is for ${pkg} ${version}, but ${installed} is installed`);
    for (const filePatch of parsePatch(readFileSync(path.join(folder, name), 'utf8'))) {
      const file = filePatch.newFileName.replace(/^b\//, '');
      patched.set(path.join(here, 'node_modules', pkg, file), { filePatch, name });
    }
  }
  return {
    name: 'patches',
    setup(build) {
      build.onLoad({ filter: /[\\/]node_modules[\\/]/ }, (args) => {
        const entry = patched.get(args.path);
        if (!entry) return undefined;
        const text = applyPatch(readFileSync(args.path, 'utf8'), entry.filePatch);
        if (text === false) fail(`patches/${entry.name} does not apply to ${path.relative(here, args.path)}`);
        return { contents: text, loader: 'js', resolveDir: path.dirname(args.path) };
      });
    },
  };
}
