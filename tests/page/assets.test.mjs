// The files under ui/ become the embedded asset table one for one, so the
// folder must hold exactly the expected keys, in the expected formats.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { UI } from './harness.mjs';

const ICONS = path.resolve(UI, '../data/icons/hicolor');

function walk(dir, base = dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    return e.isDirectory() ? walk(full, base) : ['/' + path.relative(base, full).split(path.sep).join('/')];
  });
}

// Width, height and colour type from a PNG's IHDR chunk.
function pngInfo(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.subarray(1, 4).toString(), 'PNG', `${file} is a PNG`);
  return { w: b.readUInt32BE(16), h: b.readUInt32BE(20), rgba: b[25] === 6 };
}

const TRACK = Array.from({ length: 24 }, (_, k) => `/brand/tray-track-${k}.png`);
const KEYS = [
  '/index.html', '/bridge.js',
  '/brand/pm-logo.svg', '/brand/pm-mark.svg', '/brand/logo.svg', '/brand/mark.svg', '/brand/icon.png',
  '/brand/state-active.png', '/brand/state-off.png', '/brand/state-paused.png',
  '/brand/tray.png', '/brand/tray-active.png', '/brand/tray-off.png', '/brand/tray-paused.png',
  ...TRACK,
  ...[500, 600, 700, 800].map((w) => `/brand/fonts/manrope-latin-${w}-normal.woff2`),
  ...[400, 500, 600, 700].map((w) => `/brand/fonts/figtree-latin-${w}-normal.woff2`),
  '/brand/fonts/OFL-Manrope.txt', '/brand/fonts/OFL-Figtree.txt',
];

test('ui/ holds exactly the 48 asset keys', () => {
  assert.equal(KEYS.length, 48);
  assert.deepEqual(walk(UI).sort(), [...KEYS].sort());
});

test('pictures have their sizes and an alpha channel', () => {
  const sizes = { '/brand/icon.png': 256, '/brand/state-active.png': 256, '/brand/state-off.png': 256, '/brand/state-paused.png': 256 };
  for (const k of KEYS.filter((x) => x.endsWith('.png'))) {
    const n = sizes[k] || 32;
    assert.deepEqual(pngInfo(path.join(UI, k)), { w: n, h: n, rgba: true }, k);
  }
  for (const n of [16, 24, 32, 48, 64, 128, 256]) {
    assert.deepEqual(pngInfo(path.join(ICONS, `${n}x${n}/apps/pellomatic-agent.png`)), { w: n, h: n, rgba: true }, `${n} px icon`);
  }
});

test('the tray animation runs 0 to 12 and back with 13 distinct pictures', () => {
  const bytes = TRACK.map((k) => fs.readFileSync(path.join(UI, k)).toString('base64'));
  for (let k = 1; k <= 11; k++) assert.equal(bytes[k], bytes[24 - k], `frame ${k} and ${24 - k}`);
  assert.equal(new Set(bytes).size, 13);
  assert.equal(bytes.indexOf(bytes[0]), 0);
  assert.equal(bytes.lastIndexOf(bytes[12]), 12);
});

test('artwork view boxes and colours', () => {
  const svg = (k) => fs.readFileSync(path.join(UI, k), 'utf8');
  assert.match(svg('/brand/pm-logo.svg'), /viewBox="220 0 1146 202"/);
  assert.match(svg('/brand/pm-mark.svg'), /viewBox="0 0 191\.9 191\.9"/);
  for (const k of ['/brand/pm-logo.svg', '/brand/pm-mark.svg']) assert.match(svg(k), /#5B5BD6/i, k);
  assert.match(svg('/brand/pm-logo.svg'), /#14172B/i);
  for (const k of ['/brand/logo.svg', '/brand/mark.svg']) {
    assert.match(svg(k), /#447f00/i, k);
    assert.match(svg(k), /#fff/i, k);
  }
  // Pictures loaded through <img> cannot fetch fonts: the word marks are outlines.
  for (const k of ['/brand/pm-logo.svg', '/brand/logo.svg']) assert.doesNotMatch(svg(k), /<text/, k);
});

test('fonts are WOFF2 files and the licences are the OFL', () => {
  for (const k of KEYS.filter((x) => x.endsWith('.woff2'))) {
    assert.equal(fs.readFileSync(path.join(UI, k)).subarray(0, 4).toString(), 'wOF2', k);
  }
  for (const k of ['/brand/fonts/OFL-Manrope.txt', '/brand/fonts/OFL-Figtree.txt']) {
    assert.match(fs.readFileSync(path.join(UI, k), 'utf8'), /SIL OPEN FONT LICENSE Version 1\.1/i, k);
  }
});

test('the page has one style element and loads the bridge right before its one inline script', () => {
  const html = fs.readFileSync(path.join(UI, 'index.html'), 'utf8');
  assert.equal(html.match(/<style[\s>]/g).length, 1);
  const scripts = [...html.matchAll(/<script([^>]*)>/g)].map((m) => m[1].trim());
  assert.deepEqual(scripts, ['src="bridge.js"', '']);
  assert.match(html, /^<!doctype html>\s*<html lang="en">\s*<head>\s*<meta charset="utf-8">\s*<title>Pellomatic Agent<\/title>\s*<style>/i);
  const ids = [...html.matchAll(/<body>[\s\S]*/g)][0][0].match(/^<(?:div|header|main) id="(\w+)"/gm).map((s) => s.match(/id="(\w+)"/)[1]);
  assert.deepEqual(ids, ['wtb', 'topBar', 'bootView', 'loginView', 'runView', 'menu', 'settings', 'tip']);
});
