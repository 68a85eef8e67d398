// Module hooks for the page's tests under node: .jsx modules are compiled the way the page build
// compiles them, and the generated link allow-list module resolves to the native build's copy.
import { transform } from 'esbuild';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const LINK_PATTERN_MODULE = '@installer/link-allow-pattern';
const repositoryRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

// The generated module's file: under ctest the build names it; run directly, the default build
// directory's.
export function linkPatternFile() {
  const named = process.env.INSTALLER_LINK_PATTERN_JS;
  const file = named || path.join(repositoryRoot, 'build/installer/generated/link_allow_pattern.js');
  if (!existsSync(file)) {
    throw new Error(
      `the generated link allow-list module ${file} is missing: build the project first (tools/build.sh), ` +
        'or name the module in INSTALLER_LINK_PATTERN_JS',
    );
  }
  return file;
}

export async function resolve(specifier, context, nextResolve) {
  if (specifier === LINK_PATTERN_MODULE) return { url: pathToFileURL(linkPatternFile()).href, shortCircuit: true };
  return nextResolve(specifier, context);
}

export async function load(url, context, nextLoad) {
  if (!url.endsWith('.jsx')) return nextLoad(url, context);
  const file = fileURLToPath(url);
  const { code } = await transform(await readFile(file, 'utf8'), {
    loader: 'jsx',
    jsx: 'automatic',
    jsxImportSource: 'preact',
    format: 'esm',
    sourcefile: file,
    sourcemap: 'inline',
  });
  return { format: 'module', source: code, shortCircuit: true };
}
