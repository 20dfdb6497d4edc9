// The breaks box, the week and recent-days cards, the activity ring and the
// day chart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openSignedIn, status, deferred } from './harness.mjs';

useBrowser();

const NOON = new Date('2026-12-11T12:00:00'); // a Friday, London time
const types = (over = {}) => ({
  lunch: { label: 'Lunch', minutes: 30, perDay: 1, used: 0, can: true, why: '', ...over.lunch },
  tea: { label: 'Tea', minutes: 10, perDay: 3, used: 1, can: true, why: '', ...over.tea },
});
const state = (over = {}) => ({ enabled: true, active: null, types: types(over), breakMin: 0, ...over.top });

async function buttons(p) {
  return p.page.evaluate(() => ({
    btns: Array.from(document.querySelectorAll('#brkBox .bBtn')).map((b) => [b.querySelector('b').textContent, b.querySelector('small').textContent, b.disabled, b.title]),
    why: Array.from(document.querySelectorAll('#brkBox .brkWhy')).map((e) => e.textContent),
  }));
}

test('break buttons and their reasons', async (t) => {
  const cases = [
    [state(), {
      btns: [['Lunch', '30 min', false, '30 min · take it any time'], ['Tea', '10 min · 2 of 3 left', false, '10 min · take it any time']], why: [],
    }],
    [state({ tea: { used: 5, can: false, why: 'All used <today>' }, lunch: { can: false, why: 'After 11:30' } }), {
      btns: [['Lunch', '30 min', true, 'After 11:30'], ['Tea', '10 min · 0 of 3 left', true, 'All used <today>']],
      why: ['Lunch: After 11:30', 'Tea: All used <today>'],
    }],
    [{ ...state(), enabled: false }, { btns: [], why: [] }],
    [null, { btns: [], why: [] }],
  ];
  for (const [brk, want] of cases) {
    await t.test(JSON.stringify(brk), async (t2) => {
      const p = await openSignedIn(t2, { handlers: { get_breaks: () => brk } });
      await p.waitCall('get_breaks');
      await p.until(async () => (await buttons(p)).btns.length === want.btns.length, 'painted');
      assert.deepEqual(await buttons(p), want);
      assert.equal(await p.page.locator('#brkBox b b, #brkBox small today').count(), 0);
    });
  }
});

test('starting a break: one command at a time, errors for four seconds', async (t) => {
  const gate = deferred();
  const p = await openSignedIn(t, {
    time: NOON,
    handlers: {
      get_breaks: () => state(),
      start_break: async (type) => { await gate.promise; return type === 'tea' ? { ok: false, error: 'Tea is over <now>' } : { ok: false }; },
    },
  });
  await p.until(async () => (await buttons(p)).btns.length === 2, 'buttons');
  await p.page.click('#brkBox .bBtn[data-type="tea"]');
  await p.page.click('#brkBox .bBtn[data-type="lunch"]');
  await p.waitCall('start_break');
  assert.deepEqual(p.argsOf('start_break'), ['tea'], 'the second click is ignored while one is in flight');
  gate.resolve();
  await p.until(() => p.visible('#brkMsg'), 'error line');
  assert.equal(await p.text('#brkMsg'), 'Tea is over <now>');
  assert.equal(await p.page.locator('#brkMsg').evaluate((e) => getComputedStyle(e).color), 'rgb(224, 69, 94)');
  assert.equal((await buttons(p)).btns.length, 2, 'the box stays as it was');
  await p.page.clock.runFor(3900);
  assert.equal(await p.visible('#brkMsg'), true);
  await p.page.clock.runFor(200);
  assert.equal(await p.visible('#brkMsg'), false);

  await p.page.click('#brkBox .bBtn[data-type="lunch"]');
  await p.until(async () => (await p.text('#brkMsg').catch(() => '')) === 'Could not start the break', 'default text');

  // A command that fails outright must not lock the buttons for good.
  p.handlers.start_break = () => { throw new Error('x'); };
  await p.page.click('#brkBox .bBtn[data-type="lunch"]');
  await p.waitCall('start_break', 3);
  p.handlers.start_break = (type) => ({ ok: true, state: state({ top: { active: { id: 5, type, label: 'Lunch', startStr: '12:00 PM', planned: 30, remainSec: 1800, over: 0 } } }) });
  await p.page.click('#brkBox .bBtn[data-type="lunch"]');
  await p.page.locator('#brkClock').waitFor();
  assert.equal(await p.text('#brkClock'), '30:00');
});

test('the running break card counts from its end time', async (t) => {
  const active = { id: 4, type: 'tea', label: 'Tea <b>', startStr: '11:55 AM', planned: 0, remainSec: 125, over: 0 };
  const p = await openSignedIn(t, { time: NOON, handlers: { get_breaks: () => state({ top: { active } }) } });
  await p.page.locator('#brkClock').waitFor();
  const card = () => p.page.evaluate(() => [
    document.querySelector('.brkCard .bTitle').textContent, document.getElementById('brkClock').textContent,
    document.getElementById('brkClock').classList.contains('over'), document.getElementById('brkSub').textContent,
    Number(getComputedStyle(document.getElementById('brkArc')).strokeDashoffset.replace('px', '')).toFixed(1),
  ]);
  // Plan: "planned" 0 falls back to the type's 10 minutes.
  assert.deepEqual(await card(), ['Tea <b> · since 11:55 AM', '02:05', false, 'left · screenshots off · ends 12:02 PM', (113.1 * (1 - 125 / 600)).toFixed(1)]);
  await p.page.clock.runFor(5000);
  assert.equal((await card())[1], '02:00');
  // A slowed timer still shows the true time left.
  await p.page.clock.fastForward(60000);
  await p.page.clock.runFor(1000);
  assert.equal((await card())[1], '00:59');
  await p.page.clock.runFor(62000);
  assert.deepEqual((await card()).slice(1, 4), ['+00:03', true, 'Time is up — finishing your break…']);

  // The status repaints the box only when the break signature changes.
  await p.emit('status', status({ breaks: state({ top: { active: { ...active, remainSec: 999 } } }) }));
  assert.equal((await card())[1], '+00:03');
  await p.emit('status', status({ breaks: state({ top: { active: { ...active, id: 5, remainSec: 60 } } }) }));
  assert.equal((await card())[1], '01:00');

  // I'm back ends the break and shows the buttons again.
  p.handlers.end_break = () => ({ ok: true, state: state() });
  await p.page.click('#brkEnd');
  await p.waitCall('end_break');
  await p.until(async () => (await buttons(p)).btns.length === 2, 'buttons again');
  const timers = await p.page.evaluate(() => brkTick);
  assert.equal(timers, null, 'the countdown stops with the card');
});

test('a break already over shows the time past its end, rising', async (t) => {
  const active = { id: 1, type: 'lunch', label: 'Lunch', startStr: '11:00 AM', planned: 30, remainSec: 0, over: 2 };
  const p = await openSignedIn(t, { time: NOON, handlers: { get_breaks: () => state({ top: { active } }), end_break: () => ({ ok: false }) } });
  await p.page.locator('#brkClock').waitFor();
  assert.equal(await p.text('#brkClock'), '+02:00');
  assert.equal(await p.page.locator('#brkClock').evaluate((e) => getComputedStyle(e).color), 'rgb(200, 58, 84)');
  await p.page.clock.runFor(3000);
  assert.equal(await p.text('#brkClock'), '+02:03');
  await p.page.click('#brkEnd');
  await p.until(async () => (await p.text('#brkMsg').catch(() => '')) === 'Could not end the break', 'end error');
  assert.equal(await p.visible('#brkClock'), true);
});

const day = (date, tracked, activity = 50) => ({ date, tracked, activity });
const DAYS5 = [day('2026-12-07', 420), day('2026-12-08', 0), day('2026-12-09', 600), day('2026-12-10', 300), day('2026-12-11', 150, 64)];

test('week bars, total and recent days', async (t) => {
  const p = await openSignedIn(t, { time: NOON, handlers: { get_summary: () => ({ days: DAYS5, week: 1470 }) } });
  await p.until(async () => (await p.text('#wk-total')) === '24h 30m', 'summary');
  const bars = await p.page.evaluate(() => Array.from(document.querySelectorAll('#wkbars i')).map((b) => [b.style.height, b.className, b.title]));
  assert.deepEqual(bars, [
    ['70%', '', 'Monday, Dec 7 — 7h 00m'], ['6%', '', 'Tuesday, Dec 8 — 0h 00m'], ['100%', '', 'Wednesday, Dec 9 — 10h 00m'],
    ['50%', '', 'Thursday, Dec 10 — 5h 00m'], ['25%', 'today', 'Friday, Dec 11 — 2h 30m'],
  ]);
  assert.equal(await p.page.locator('#wkbars > *').count(), 7);
  assert.deepEqual(await p.page.locator('#wkdays span').allTextContents(), ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', '', '']);
  assert.equal(await p.page.locator('#wkdays .today').textContent(), 'Fri');
  const rows = await p.page.evaluate(() => Array.from(document.querySelectorAll('#daylog .dRow')).map((r) => [r.children[0].textContent, r.querySelector('.dBar i').style.width, r.children[2].textContent, r.classList.contains('today')]));
  assert.deepEqual(rows, [['Today', '25%', '2h 30m', true], ['Thu 10 Dec', '50%', '5h 00m', false], ['Wed 9 Dec', '100%', '10h 00m', false]]);
  // Without "today" the ring shows the last day's activity and the chart stays.
  assert.equal(await p.text('#actPct'), '64%');
  assert.equal(await p.visible('#ribbon'), true);
});

test('week and recent days: scale, small bars and empty answers', async (t) => {
  const p = await openSignedIn(t, { time: NOON, handlers: { get_summary: () => ({ days: [day('2026-12-10', 1), day('2026-12-11', 120)] }) } });
  await p.until(async () => (await p.text('#wk-total')) === '0h 00m', 'summary');
  assert.deepEqual(await p.page.evaluate(() => Array.from(document.querySelectorAll('#wkbars i')).map((b) => b.style.height)), ['6%', '100%']);
  assert.deepEqual(await p.page.evaluate(() => Array.from(document.querySelectorAll('#daylog .dBar i')).map((b) => b.style.width)), ['25%', '0.2%']);

  p.handlers.get_summary = () => ({ days: [], week: 0 });
  await p.page.evaluate(() => refreshSummary());
  assert.equal(await p.text('#daylog'), 'Nothing tracked yet.');
  // A failed or empty load keeps the last numbers.
  await p.page.evaluate(() => { document.getElementById('wk-total').textContent = 'kept'; });
  for (const fail of [() => null, () => { throw new Error('x'); }]) {
    p.handlers.get_summary = fail;
    await p.page.evaluate(() => refreshSummary());
    assert.equal(await p.text('#wk-total'), 'kept');
  }
});

test('the summary reloads every minute; a new sign-in replaces the timer', async (t) => {
  const p = await openSignedIn(t, { time: NOON, handlers: { get_summary: () => ({ days: [] }) } });
  await p.waitCall('get_summary');
  await p.page.clock.runFor(60000);
  await p.waitCall('get_summary', 2);
  await p.emit('link', { status: 'approved', user: { name: 'Ada' } });
  await p.waitCall('get_summary', 3);
  await p.page.clock.runFor(60000);
  await p.waitCall('get_summary', 4);
  await p.page.waitForTimeout(50);
  assert.equal(p.callsOf('get_summary').length, 4, 'one timer, not two');
});

// The window hidden to the tray: the page is off the screen and asks the server nothing; shown
// again, what it missed is fetched once.
async function setHidden(p, hidden) {
  await p.page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

test('a hidden page stops its minute and two-minute refreshes and catches up once when shown', async (t) => {
  const p = await openSignedIn(t, { time: NOON, handlers: { get_summary: () => ({ days: [] }), get_tasks: () => ({ mode: 'optional', tasks: [] }) } });
  await p.waitCall('get_summary');
  await p.waitCall('get_tasks');
  const summaries = p.callsOf('get_summary').length, tasks = p.callsOf('get_tasks').length;
  await setHidden(p, true);
  await p.page.clock.runFor(5 * 60000);
  await p.page.waitForTimeout(50);
  assert.equal(p.callsOf('get_summary').length, summaries, 'no summary while hidden');
  assert.equal(p.callsOf('get_tasks').length, tasks, 'no tasks while hidden');
  await setHidden(p, false);
  await p.waitCall('get_summary', summaries + 1);
  await p.waitCall('get_tasks', tasks + 1);
  await setHidden(p, true);
  await setHidden(p, false);
  await p.page.waitForTimeout(50);
  assert.equal(p.callsOf('get_summary').length, summaries + 1, 'nothing missed, nothing fetched');
  await p.page.clock.runFor(60000);
  await p.waitCall('get_summary', summaries + 2);
});

test('activity ring', async (t) => {
  const p = await openSignedIn(t);
  for (const [v, pct] of [[42.5, '43%'], [-5, '0%'], [180, '100%'], ['x', '0%'], [null, '0%'], [100, '100%']]) {
    await p.page.evaluate((x) => paintActivity(x), v);
    const got = await p.page.evaluate(() => [document.getElementById('actPct').textContent, document.getElementById('actArc').style.strokeDashoffset]);
    assert.equal(got[0], pct, String(v));
    assert.equal(Number(got[1]).toFixed(2), (113.1 * (1 - parseInt(pct, 10) / 100)).toFixed(2));
  }
});

test('day ribbon', async (t) => {
  const p = await openSignedIn(t);
  const segs = () => p.page.evaluate(() => Array.from(document.querySelectorAll('#ribbon i')).map((i) => i.className || 'o').join(''));
  assert.equal(await segs(), 'o'.repeat(54), 'painted empty at load');
  await p.page.evaluate(() => paintRibbon({ ribbon: 'aabiwxo', from: '8:30', to: '17:00' }));
  assert.equal(await segs(), 'aabiwoo' + 'o'.repeat(47));
  assert.deepEqual([await p.text('#rbFrom'), await p.text('#rbTo')], ['8:30', '17:00']);
  await p.page.evaluate(() => paintRibbon({ ribbon: 'a'.repeat(60) }));
  assert.equal(await segs(), 'a'.repeat(54));
  assert.deepEqual([await p.text('#rbFrom'), await p.text('#rbTo')], ['8:30', '17:00'], 'kept without from and to');
  // 23 cells fall back to the ribbon.
  await p.page.evaluate(() => paintRibbon({ hours24: new Array(23).fill({ p: 60 }), ribbon: 'b' }));
  assert.equal((await segs())[0], 'b');
  assert.equal(await p.visible('#h24'), false);
});

test('24-hour chart from the summary', async (t) => {
  const hours = Array.from({ length: 24 }, () => ({}));
  hours[9] = { p: 30, n: 15, w: 5, i: 10 };
  hours[12] = { p: 70, b: 30 };
  hours[14] = { w: 90 };
  const today = { activity: 71, hours24: hours, work: { from: '9:00', to: '17:30', flexible: false }, aiWait: 95 };
  const p = await openSignedIn(t, { time: new Date('2026-12-11T12:20:00'), handlers: { get_summary: () => ({ days: [day('2026-12-11', 200, 10)], week: 200, today }) } });
  await p.until(() => p.visible('#h24'), 'chart');
  assert.equal(await p.visible('#ribbon'), false);
  assert.equal(await p.text('#actPct'), '71%');
  const cols = await p.page.evaluate(() => Array.from(document.querySelectorAll('#h24 .col')).map((c) => ({
    lab: c.querySelector('span').textContent, cls: c.className, title: c.title,
    parts: Array.from(c.querySelectorAll('.bar i')).map((i) => i.className + ':' + i.style.height).join(' '),
    h: c.querySelector('.bar i') ? c.querySelector('.bar i').getBoundingClientRect().height : 0,
  })));
  assert.deepEqual(cols.map((c) => c.lab), ['12a', '1a', '2a', '3a', '4a', '5a', '6a', '7a', '8a', '9a', '10a', '11a', '12p', '1p', '2p', '3p', '4p', '5p', '6p', '7p', '8p', '9p', '10p', '11p']);
  assert.deepEqual(cols.filter((c) => c.cls.includes('work')).map((c) => c.lab), ['9a', '10a', '11a', '12p', '1p', '2p', '3p', '4p']);
  assert.deepEqual(cols.filter((c) => c.cls.includes('now')).map((c) => c.lab), ['12p']);
  assert.deepEqual([cols[9].parts, cols[9].title], ['p:75% w:8% i:17%', '9 AM: 45 min active · 5 min AI wait · 10 min idle']);
  assert.deepEqual([cols[12].parts, cols[12].title], ['p:100% b:50%', '12 PM: 1h 10m active · 30 min break']);
  assert.deepEqual([cols[14].parts, cols[14].title], ['w:100%', '2 PM: no work · 1h 30m AI wait']);
  assert.equal(cols[0].title, '12 AM: no work');
  // The style attribute written by the script takes effect under the policy.
  assert.ok(Math.abs(cols[9].h - 34 * 0.75) < 1, `bar height ${cols[9].h}`);
  assert.deepEqual([await p.text('#rbFrom'), await p.text('#rbTo'), await p.visible('#kAiw')], ['Work 9:00–17:30', '1h 35m AI wait', true]);
});

test('24-hour chart: work hours and their labels', async (t) => {
  const p = await openSignedIn(t, { time: new Date('2026-12-11T03:00:00') });
  const work = (w, aiWait = 0) => p.page.evaluate(([ww, a]) => {
    paintRibbon({ hours24: new Array(24).fill({}), work: ww, aiWait: a });
    return [Array.from(document.querySelectorAll('#h24 .col')).map((c, h) => (c.classList.contains('work') ? h : null)).filter((h) => h !== null),
      document.getElementById('rbFrom').textContent, document.getElementById('rbTo').textContent, !document.getElementById('kAiw').classList.contains('hide')];
  }, [w, aiWait]);
  assert.deepEqual(await work({ from: '22:00', to: '06:00' }), [[0, 1, 2, 3, 4, 5, 22, 23], 'Work 22:00–06:00', '', false]);
  assert.deepEqual(await work(undefined, 30), [[9, 10, 11, 12, 13, 14, 15, 16, 17], 'Work –', '30 min AI wait', true]);
  assert.deepEqual(await work({ from: 'x', to: '3' }), [[0, 1, 2], 'Work x–3', '', false]);
  assert.deepEqual(await work({ from: '9', to: '17', flexible: true }), [[], 'Flexible hours', '', false]);
});
