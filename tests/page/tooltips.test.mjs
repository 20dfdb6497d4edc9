// The page's own tooltips under the pointer: they show a title after the pointer rests on it,
// follow a title that changes while they show, and never leave an old title over a control
// that a click changed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openSignedIn, status } from './harness.mjs';

useBrowser();

const breaks = (active) => ({
  enabled: true, active, breakMin: 0,
  types: { lunch: { label: 'Lunch', minutes: 30, perDay: 1, used: 0, can: !active }, tea: { label: 'Tea break', minutes: 15, perDay: 3, used: 0, can: !active } },
});
const TEA = { id: 5, type: 'tea', label: 'Tea break', startStr: '3:00 PM', planned: 15, remainSec: 900, over: 0 };

// The tooltip's text, or null while none shows.
const tip = (p) => p.page.evaluate(() => {
  const e = document.getElementById('tip');
  return e.classList.contains('hide') ? null : e.textContent;
});
const centre = (p, sel) => p.page.evaluate((s) => {
  const r = document.querySelector(s).getBoundingClientRect();
  return [r.left + r.width / 2, r.top + r.height / 2];
}, sel);
const rest = (ms) => new Promise((r) => setTimeout(r, ms));

test('a tooltip shows the title under the resting pointer and follows it', async (t) => {
  const p = await openSignedIn(t);
  await p.emit('status', status());
  const [x, y] = await centre(p, '#toggleBtn');
  await p.page.mouse.move(x, y);
  assert.equal(await tip(p), null, 'not at once');
  await p.until(async () => (await tip(p)) === 'Start tracking', 'the tooltip after a rest');
  // Shown over the control's area, inside the window, below the pointer.
  const placed = await p.page.evaluate(([px, py]) => {
    const r = document.getElementById('tip').getBoundingClientRect();
    return r.left >= 0 && r.right <= innerWidth && r.top > py && r.bottom <= innerHeight;
  }, [x, y]);
  assert.equal(placed, true);
  // A title that changes while it shows: the text follows, with no move of the pointer.
  await p.emit('status', status({ ready: false }));
  await p.until(async () => (await tip(p)) === 'Resume tracking', 'the tooltip follows its title');
  // Moving within the control keeps it; leaving for an element without a title ends it.
  await p.page.mouse.move(x + 20, y);
  assert.equal(await tip(p), 'Resume tracking');
  await p.page.mouse.move(x, (await centre(p, '#s-timer'))[1]);
  assert.equal(await tip(p), null);
  // A key ends it too.
  await p.page.mouse.move(x, y);
  await p.until(async () => (await tip(p)) !== null, 'shown again');
  await p.page.keyboard.press('Shift');
  assert.equal(await tip(p), null);
});

test('after a click the old title never shows over the changed control', async (t) => {
  let brk = breaks(null);
  const p = await openSignedIn(t, {
    handlers: {
      get_breaks: () => brk,
      start: () => ({}),
      start_break: () => { brk = breaks(TEA); return { ok: true, state: brk }; },
    },
  });
  // The status carries the break state, as the agent's does.
  const st = (over) => status({ breaks: brk, ...over });
  await p.emit('status', st());
  await p.page.locator('#brkBox .bBtn').first().waitFor();

  const cases = [
    { sel: '#toggleBtn', before: 'Start tracking', after: 'Pause', settle: () => p.emit('status', st({ running: true, ready: false })) },
    { sel: '.bBtn[data-type="tea"]', before: '15 min · take it any time', after: null, settle: () => p.page.locator('#brkEnd').waitFor() },
    { sel: '#menuBtn', before: 'Menu', after: null, settle: () => p.page.locator('#menu').waitFor({ state: 'visible' }) },
  ];
  for (const c of cases) {
    const [x, y] = await centre(p, c.sel);
    await p.page.mouse.move(x, y);
    await p.until(async () => (await tip(p)) === c.before, `${c.before} shown`);
    await p.page.mouse.down();
    assert.equal(await tip(p), null, `${c.before}: gone on the press`);
    await p.page.mouse.up();
    await c.settle();
    // The pointer rests where it was, longer than a tooltip takes to show.
    const seen = new Set();
    for (let i = 0; i < 8; i++) { seen.add(await tip(p)); await rest(100); }
    assert.deepEqual([...seen], [null], `${c.before}: nothing shows until the pointer moves`);
    if (c.after) {
      await p.page.mouse.move(x + 1, y);
      await p.until(async () => (await tip(p)) === c.after, `${c.after} after a move`);
    }
  }
});
