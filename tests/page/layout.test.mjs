// Server texts of any length and direction inside their boxes, the smallest
// window, and colour emoji.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, openSignedIn, status } from './harness.mjs';

useBrowser();

const LONG = 'Extended lunch with the whole product team at the riverside place'; // 65 characters
const HEBREW = 'סקירת עיצוב עם הצוות';
const types = (label) => ({
  lunch: { label, minutes: 30, perDay: 1, used: 0, can: true },
  tea: { label: 'Tea', minutes: 10, perDay: 3, used: 3, can: false, why: 'Every tea break of today is taken; the next one is tomorrow morning' },
});
const breaks = (active, label = LONG) => ({ enabled: true, active, breakMin: 0, types: types(label) });
const ON = { id: 3, type: 'lunch', label: LONG, startStr: '2:05 PM', planned: 30, remainSec: 900, over: 0 };
const tasks = {
  mode: 'optional', current: 1, tasks: [
    { id: 1, title: `🚀 ${LONG} and the launch checklist`, colour: 'yellow', due: '2026-12-14' },
    { id: 2, title: HEBREW, colour: 'red', due: '—' },
    { id: 3, title: 'Three', colour: 'green', due: '—' },
    { id: 4, title: 'Four', colour: 'green', due: '—' },
  ],
};
const summary = { week: 900, days: [{ date: '2026-12-10', tracked: 400, activity: 60 }, { date: '2026-12-11', tracked: 200, activity: 71 }],
  today: { activity: 71, hours24: Array.from({ length: 24 }, (_, h) => (h > 8 && h < 13 ? { p: 45, i: 8 } : {})), work: { from: '9:00', to: '17:00' }, aiWait: 12 } };
const handlers = { get_tasks: () => tasks, get_breaks: () => breaks(null), get_summary: () => summary };

// Boxes as [left, top, right, bottom].
const box = (p, sel) => p.page.evaluate((s) => { const r = document.querySelector(s).getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; }, sel);
const inside = (inner, outer) => inner[0] >= outer[0] - 0.5 && inner[2] <= outer[2] + 0.5;
// An element's text and whether all of it shows (nothing cut or hidden by overflow).
const whole = (p, sel) => p.page.evaluate((s) => {
  const e = document.querySelector(s);
  return [e.textContent, e.scrollWidth <= e.clientWidth + 1 && e.scrollHeight <= e.clientHeight + 1 && getComputedStyle(e).textOverflow !== 'ellipsis'];
}, sel);

test('long and right-to-left server texts stay in their boxes, whole in a tooltip or wrapped', async (t) => {
  for (const width of [480, 380]) {
    await t.test(`${width} px`, async (t2) => {
      const p = await openSignedIn(t2, { viewport: { width, height: 868 }, handlers });
      await p.waitCall('get_tasks');
      await p.page.locator('#brkBox .bBtn').first().waitFor();

      // Break buttons: the label takes two lines at most, inside the button.
      const btn = await p.page.evaluate(() => {
        const b = document.querySelector('.bBtn[data-type="lunch"] b'), r = b.getBoundingClientRect(), o = b.closest('.bBtn').getBoundingClientRect();
        return { title: b.title, lines: Math.round(r.height / parseFloat(getComputedStyle(b).lineHeight)), within: r.right <= o.right - 9 && r.bottom <= o.bottom };
      });
      assert.deepEqual(btn, { title: LONG, lines: 2, within: true });
      assert.ok(inside(await box(p, '.brkWhy'), await box(p, '#brkBox')), 'the reason wraps inside the box');

      // The running break: chip and card title cut inside their boxes, the privacy chip stays on its line.
      await p.emit('status', status({ running: true, ready: false, breaks: breaks(ON) }));
      const pill = await box(p, '#pill'), shield = await box(p, '#shieldChip'), chips = await box(p, '#hero .chips');
      assert.ok(inside(pill, chips) && pill[2] <= shield[0], `status chip inside the row, left of the privacy chip (${pill}, ${shield})`);
      assert.ok(shield[1] < pill[3] && pill[1] < shield[3], 'one line of chips');
      assert.equal(await p.page.getAttribute('#pill', 'title'), `On ${LONG.toLowerCase()}`);
      // The card's title holds no control to focus: it wraps, whole, inside the card.
      assert.ok(inside(await box(p, '.bTitle'), await box(p, '.bMid')));
      assert.deepEqual(await whole(p, '.bTitle'), [`${LONG} · since 2:05 PM`, true]);

      // Task names: one line with an ellipsis, whole in the tooltip, right-to-left ones aligned right.
      assert.equal(await p.page.getAttribute('#taskCur .tName', 'title'), tasks.tasks[0].title);
      assert.ok(inside(await box(p, '#taskCur'), await box(p, '#taskPick')));
      const rtl = await p.page.evaluate(() => {
        const n = document.querySelector('#taskList .opt[data-v="2"] .tName');
        document.getElementById('taskList').classList.remove('hide');
        const range = document.createRange();
        range.selectNodeContents(n);
        const r = { dir: getComputedStyle(n).direction, gap: n.getBoundingClientRect().right - range.getBoundingClientRect().right };
        document.getElementById('taskList').classList.add('hide');
        return r;
      });
      assert.equal(rtl.dir, 'rtl');
      assert.ok(rtl.gap < 1, `right-to-left name starts at the right edge (${rtl.gap})`);

      // Menu head and the company part of the switch.
      p.handlers.get_team = () => ({ version: '1.0.1', company: LONG, canTrackSelf: true, trackFor: 'company' });
      await p.emit('status', status({ company: LONG, name: 'أحمد عبد الله' }));
      await p.page.click('#menuBtn');
      await p.page.locator('#ctxBox').waitFor({ state: 'visible' });
      assert.equal(await p.page.getAttribute('#ctxCoName', 'title'), LONG);
      for (const sel of ['#m-company', '#m-name']) assert.equal((await whole(p, sel))[1], true, `${sel} shows whole`);
      assert.ok(inside(await box(p, '#ctxCompany'), await box(p, '.seg')));
      assert.equal(await p.page.evaluate(() => getComputedStyle(document.getElementById('m-name')).direction), 'rtl');
      assert.equal(await p.page.evaluate(() => document.body.scrollWidth <= document.body.clientWidth), true, 'nothing widens the page');
    });
  }
});

test('the smallest window: every control usable, the open task list attached', async (t) => {
  const p = await openSignedIn(t, { viewport: { width: 380, height: 560 }, handlers });
  await p.emit('status', status({ running: true, ready: false, breaks: breaks(null), update: { version: '2.0.0' } }));
  await p.page.locator('#brkBox .bBtn').first().waitFor();
  await p.page.locator('#daylog .dRow').first().waitFor();
  // The control under the middle of each focused one is itself: nothing pinned covers it.
  const hit = () => p.page.evaluate(() => {
    const a = document.activeElement, r = a.getBoundingClientRect();
    const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return { id: a.id || a.getAttribute('data-type') || a.getAttribute('data-v'), ok: !!at && a.contains(at) };
  });
  await p.page.focus('#menuBtn');
  const seen = [];
  for (let i = 0; i < 12; i++) {
    await p.page.keyboard.press('Tab');
    const h = await hit();
    seen.push(h.id);
    assert.ok(h.ok, `${h.id} is covered (${seen})`);
    if (h.id === 'seeAll') break;
  }
  assert.deepEqual(seen, ['toggleBtn', 'updBox', 'taskPick', 'lunch', 'seeAll']);
  // And back up: Shift+Tab scrolls each one out from under the pinned hero.
  for (const want of ['lunch', 'taskPick', 'updBox']) {
    await p.page.keyboard.press('Shift+Tab');
    const h = await hit();
    assert.deepEqual(h, { id: want, ok: true });
  }

  await p.page.focus('#taskPick');
  await p.page.keyboard.press('Enter');
  for (const v of ['2', '3', '4']) {
    await p.page.keyboard.press('ArrowDown');
    assert.deepEqual(await hit(), { id: v, ok: true }, 'every entry can be reached and seen');
  }
  const list = await box(p, '#taskList'), pick = await box(p, '#taskPick');
  assert.ok(list[3] <= 560, `the list ends inside the window (${list})`);
  // Scrolled, the list stays under its button and passes under the pinned hero.
  await p.page.evaluate(() => { document.body.scrollTop += 120; });
  const moved = await box(p, '#taskList'), pickMoved = await box(p, '#taskPick');
  assert.equal(moved[1] - pickMoved[3], list[1] - pick[3], 'attached to the button');
  const pinBottom = (await box(p, '#pin'))[3];
  assert.ok(moved[1] < pinBottom - 10, `the list reaches under the hero (${moved}, ${pinBottom})`);
  const over = await p.page.evaluate(([x, y]) => document.getElementById('pin').contains(document.elementFromPoint(x, y)), [(moved[0] + moved[2]) / 2, pinBottom - 10]);
  assert.equal(over, true, 'the pinned hero stays on top');
});

test('emoji in task names are drawn in colour', async (t) => {
  const p = await openSignedIn(t, { handlers });
  await p.waitCall('get_tasks');
  // Draws the name's first characters with the name's own font and looks for a coloured pixel.
  const colours = await p.page.evaluate(() => {
    const n = document.querySelector('#taskCur .tName'), c = document.createElement('canvas');
    c.width = 64; c.height = 40;
    const g = c.getContext('2d');
    g.font = getComputedStyle(n).font;
    g.textBaseline = 'top';
    g.fillText(Array.from(n.textContent)[0], 4, 4);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let coloured = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 200 && Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 60) coloured++;
    return coloured;
  });
  assert.ok(colours > 20, `the rocket has ${colours} coloured pixels`);
});

test('the smallest window: the open list shows its chosen task, and the entries the arrows reach', async (t) => {
  const many = { mode: 'optional', current: 8, tasks: [3, 4, 5, 6, 7, 8].map((id) => ({ id, title: `Task ${id}`, colour: 'green', due: '—' })) };
  const p = await openSignedIn(t, { viewport: { width: 380, height: 560 }, handlers: { ...handlers, get_tasks: () => many } });
  await p.page.locator('#brkBox .bBtn').first().waitFor();
  await p.until(() => p.page.evaluate(() => document.querySelector('#taskCur .tName').textContent === 'Task 8'), 'the chosen task painted');
  // The focused option lies whole inside the list's visible part and inside the window.
  const seen = () => p.page.evaluate(() => {
    const o = document.activeElement, l = document.getElementById('taskList');
    const r = o.getBoundingClientRect(), lr = l.getBoundingClientRect();
    const top = lr.top + l.clientTop, bottom = top + l.clientHeight;
    return { v: o.getAttribute('data-v'), inList: r.top >= top - 0.5 && r.bottom <= bottom + 0.5, inWindow: r.bottom <= innerHeight };
  });
  await p.page.focus('#taskPick');
  await p.page.keyboard.press('Enter');
  assert.deepEqual(await seen(), { v: '8', inList: true, inWindow: true });
  const scrolled = await p.page.evaluate(() => document.body.scrollTop);
  for (const v of ['7', '6', '5', '4', '3', '']) {
    await p.page.keyboard.press('ArrowUp');
    assert.deepEqual(await seen(), { v, inList: true, inWindow: true });
  }
  for (const v of ['3', '4', '5', '6', '7', '8']) {
    await p.page.keyboard.press('ArrowDown');
    assert.deepEqual(await seen(), { v, inList: true, inWindow: true });
  }
  assert.equal(await p.page.evaluate(() => document.body.scrollTop), scrolled, 'the list scrolls, not the page');
});

test('a wide window keeps the content in a readable column', async (t) => {
  const width = 1600;
  const p = await openPage(t, { viewport: { width, height: 1000 }, handlers: { ...handlers, restore_session: () => false } });
  await p.page.locator('#loginView').waitFor({ state: 'visible' });
  const mid = (b) => (b[0] + b[2]) / 2;
  const signIn = await box(p, '#webBtn');
  assert.ok(signIn[2] - signIn[0] <= 440, `sign-in column ${signIn}`);
  assert.ok(Math.abs(mid(signIn) - width / 2) < 2);
  assert.ok(Math.abs((await box(p, '#topBar > img'))[0] - signIn[0]) < 1, 'the logo lines up with the column');

  await p.emit('link', { status: 'approved', user: { name: 'Ada' } });
  await p.page.locator('#brkBox .bBtn').first().waitFor();
  const hero = await box(p, '#hero');
  assert.ok(hero[2] - hero[0] <= 570, `main column ${hero}`);
  assert.ok(Math.abs(mid(hero) - width / 2) < 2);
  for (const sel of ['#toggleBtn', '#taskPick', '.card.days']) {
    const b = await box(p, sel);
    assert.ok(Math.abs(b[0] - hero[0]) < 1 && Math.abs(b[2] - hero[2]) < 1, `${sel} in the column (${b})`);
  }
  assert.ok(Math.abs((await box(p, '#topBar > img'))[0] - hero[0]) < 1, 'the logo lines up with the column');
  assert.ok(Math.abs((await box(p, '#menuBtn'))[2] - hero[2]) < 1, 'the menu button lines up with the column');
  assert.equal(await p.page.evaluate(() => getComputedStyle(document.getElementById('topBar')).borderBottomWidth), '1px', 'the bar itself spans the window');

  await p.page.click('#menuBtn');
  await p.page.click('#miSettings');
  await p.page.locator('#settings').waitFor({ state: 'visible' });
  const card = await box(p, '.scard');
  assert.ok(card[2] - card[0] <= 600 && Math.abs(mid(card) - width / 2) < 2, `settings card ${card}`);
});
