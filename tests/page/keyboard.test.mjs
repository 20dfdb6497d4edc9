// The page under the keyboard: the menu and settings as modal dialogs, the task
// list closing when the focus leaves it, and where the focus goes after an
// action removes the control that had it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, openSignedIn, status } from './harness.mjs';

useBrowser();

const T = (id, title) => ({ id, title, colour: 'green', due: '—' });
const breaks = (active) => ({
  enabled: true, active, breakMin: 0,
  types: { lunch: { label: 'Lunch', minutes: 30, perDay: 1, used: 0, can: !active }, tea: { label: 'Tea', minutes: 10, perDay: 3, used: 0, can: !active } },
});
const LUNCH = { id: 4, type: 'lunch', label: 'Lunch', startStr: '12:30', planned: 30, remainSec: 1200, over: 0 };

const focused = (p) => p.page.evaluate(() => {
  const a = document.activeElement;
  return a ? a.id || a.getAttribute('data-type') || a.getAttribute('data-v') || a.tagName : null;
});
// Whether the focused element shows its focus ring (matches :focus-visible).
const ringShown = (p) => p.page.evaluate(() => document.activeElement.matches(':focus-visible'));

test('menu and settings are modal: focus stays inside, Escape closes, focus returns', async (t) => {
  const p = await openSignedIn(t, { handlers: { get_team: () => ({ version: '1.0.1', company: 'Acme', canTrackSelf: true, trackFor: 'company' }) } });
  await p.emit('status', status());
  await p.page.locator('#ctxBox').waitFor({ state: 'attached' });

  const dialogs = [
    { name: 'menu', open: async () => { await p.page.focus('#menuBtn'); await p.page.keyboard.press('Enter'); }, first: 'menuX' },
    { name: 'settings', open: async () => {
      await p.page.focus('#menuBtn'); await p.page.keyboard.press('Enter');
      await p.page.focus('#miSettings'); await p.page.keyboard.press('Enter');
    }, first: 'setX' },
  ];
  for (const d of dialogs) {
    await d.open();
    await p.page.locator(`#${d.name}`).waitFor({ state: 'visible' });
    assert.equal(await focused(p), d.first, `${d.name}: focus moves in`);
    const inside = () => p.page.evaluate((id) => document.getElementById(id).contains(document.activeElement), d.name);

    // Forward: every stop is inside and the order comes round to the start.
    const seen = [];
    for (let i = 0; i < 40; i++) {
      await p.page.keyboard.press('Tab');
      assert.ok(await inside(), `${d.name}: Tab ${i + 1} left the dialog for ${await focused(p)}`);
      seen.push(await focused(p));
      if (seen.length > 1 && seen[seen.length - 1] === d.first) break;
    }
    assert.equal(seen[seen.length - 1], d.first, `${d.name}: Tab comes round (${seen})`);
    // Backward from the first stop lands on the last one.
    await p.page.keyboard.press('Shift+Tab');
    assert.equal(await focused(p), seen[seen.length - 2], `${d.name}: Shift+Tab wraps to the end`);
    assert.ok(await inside());

    // The page behind takes neither focus nor clicks.
    const behind = await p.page.evaluate((id) => {
      const others = Array.from(document.body.children).filter((e) => e.tagName !== 'SCRIPT' && e.id !== id);
      document.getElementById('toggleBtn').focus();
      document.getElementById('menuBtn').focus();
      return [others.every((e) => e.inert), document.getElementById(id).inert, document.activeElement.id];
    }, d.name);
    assert.deepEqual(behind.slice(0, 2), [true, false], `${d.name}: the rest is inert`);
    assert.ok(await inside(), `${d.name}: the page behind took the focus (${behind[2]})`);

    await p.page.keyboard.press('Escape');
    assert.equal(await p.visible(`#${d.name}`), false, `${d.name}: Escape closes`);
    assert.equal(await focused(p), 'menuBtn', `${d.name}: focus back on the opener`);
    assert.equal(await ringShown(p), true);
    assert.equal(await p.page.evaluate(() => Array.from(document.body.children).some((e) => e.inert)), false, 'nothing stays inert');
  }
  assert.equal(p.callsOf('set_track_context').length, 0);
});

test('the task list closes when Tab takes the focus out of it', async (t) => {
  const p = await openSignedIn(t, { handlers: { get_tasks: () => ({ mode: 'optional', current: null, tasks: [T(1, 'One'), T(2, 'Two')] }), get_breaks: () => breaks(null) } });
  await p.page.locator('#brkBox .bBtn').first().waitFor();
  await p.waitCall('get_tasks');
  await p.page.focus('#taskPick');
  await p.page.keyboard.press('Enter');
  assert.equal(await p.visible('#taskList'), true);
  await p.page.keyboard.press('ArrowDown');
  await p.page.keyboard.press('Tab');
  assert.equal(await focused(p), 'lunch', 'focus on the first control under the picker');
  assert.equal(await p.visible('#taskList'), false);
  assert.equal(await p.page.getAttribute('#taskPick', 'aria-expanded'), 'false');

  // Back into the picker and out upwards: closed again.
  await p.page.focus('#taskPick');
  await p.page.keyboard.press('Enter');
  await p.page.focus('#toggleBtn');
  assert.equal(await p.visible('#taskList'), false);
});

test('focus goes to the next useful control after each action', async (t) => {
  const signIns = [
    ['e-mail sign-in', async (p) => {
      p.handlers.login = () => ({ ok: true, user: { name: 'Ada' } });
      await p.page.focus('#pass');
      await p.page.keyboard.press('Enter');
    }],
    ['browser sign-in', async (p) => { await p.emit('link', { status: 'approved', user: { name: 'Ada' } }); }],
  ];
  for (const [name, signIn] of signIns) {
    await t.test(name, async (t2) => {
      const p = await openPage(t2);
      await p.page.locator('#loginView').waitFor({ state: 'visible' });
      await signIn(p);
      await p.page.locator('#runView').waitFor({ state: 'visible' });
      await p.until(async () => (await focused(p)) === 'toggleBtn', 'focus on the start button');
      if (name.startsWith('e-mail')) assert.equal(await ringShown(p), true, 'the ring shows after keyboard use');
    });
  }

  await t.test('a stored sign-in, a break, I\'m back and the note', async (t2) => {
    let brk = breaks(null);
    const p = await openSignedIn(t2, {
      handlers: {
        get_breaks: () => brk,
        start_break: () => { brk = breaks(LUNCH); return { ok: true, state: brk }; },
        end_break: () => { brk = breaks(null); return { ok: true, state: brk }; },
        stop_note: () => ({ ok: true }),
      },
    });
    await p.until(async () => (await focused(p)) === 'toggleBtn', 'focus on the start button after the restore');
    await p.page.locator('#brkBox .bBtn').first().waitFor();

    await p.page.focus('#brkBox .bBtn[data-type="lunch"]');
    await p.page.keyboard.press('Enter');
    await p.until(async () => (await focused(p)) === 'brkEnd', 'focus on I\'m back');
    assert.equal(await ringShown(p), true);
    // A status that repaints the card keeps the focus on its button.
    await p.emit('status', status({ running: true, ready: false, breaks: { ...breaks(LUNCH), breakMin: 1 } }));
    assert.equal(await focused(p), 'brkEnd');

    await p.page.keyboard.press('Enter');
    await p.until(async () => (await focused(p)) === 'toggleBtn', 'focus on the timer button after the break');

    for (const [key, text] of [['Enter', 'Done the report'], ['Escape', 'dropped']]) {
      await p.emit('status', status({ running: true, ready: false }));
      await p.page.keyboard.press('Enter'); // Pause: the note box takes the focus
      await p.until(async () => (await focused(p)) === 'stopNote', 'focus in the note');
      await p.page.keyboard.type(text);
      await p.page.keyboard.press(key);
      await p.until(async () => (await focused(p)) === 'toggleBtn', `focus on the timer button after ${key} in the note`);
      assert.equal(await p.visible('#stopNoteBox'), false);
    }
    assert.deepEqual(p.argsOf('stop_note'), ['Done the report']);
  });
});

test('after a sign-out the focus is on the password when the e-mail is kept, else on the first way in', async (t) => {
  for (const [email, want, next] of [['ada@acme.test', 'pass', 'loginBtn'], ['', 'webBtn', 'gBtn']]) {
    await t.test(want, async (t2) => {
      const p = await openSignedIn(t2);
      await p.page.locator('#email').evaluate((e, v) => { e.value = v; }, email);
      // Sign out from the menu by keyboard; the sheet hands the focus back to the menu button,
      // which the sign-in view then hides.
      await p.page.focus('#menuBtn');
      await p.page.keyboard.press('Enter');
      await p.page.focus('#miLogout');
      await p.page.keyboard.press('Enter');
      await p.waitCall('logout');
      await p.emit('loggedout', null);
      await p.until(async () => (await focused(p)) === want, `focus on ${want}`);
      assert.equal(await ringShown(p), true);
      await p.page.keyboard.press('Tab');
      assert.equal(await focused(p), next, 'Tab goes on from there');
    });
  }
});

// WebKitGTK reports Shift+Tab with the key "Unidentified" (GTK's ISO_Left_Tab) and the code
// "Tab": the page's own Tab handling must see it as Shift+Tab.
const gtkShiftTab = (p) => p.page.evaluate(() => document.activeElement.dispatchEvent(new KeyboardEvent('keydown',
  { key: 'Unidentified', code: 'Tab', shiftKey: true, bubbles: true, cancelable: true })));

test('Tab goes round the page without a stop that shows nothing', async (t) => {
  const p = await openPage(t, { handlers: { get_breaks: () => breaks(null) } });
  await p.page.locator('#loginView').waitFor({ state: 'visible' });
  await p.page.focus('#signupBtn');
  await p.page.keyboard.press('Tab');
  assert.equal(await focused(p), 'webBtn', 'from the last control of the sign-in view to the first');
  await p.page.keyboard.press('Shift+Tab');
  assert.equal(await focused(p), 'signupBtn');

  await p.emit('link', { status: 'approved', user: { name: 'Ada' } });
  await p.page.locator('#brkBox .bBtn').first().waitFor();
  await p.page.focus('#seeAll');
  await p.page.keyboard.press('Tab');
  assert.equal(await focused(p), 'menuBtn', 'from "See all" straight to the menu button');
  assert.equal(await ringShown(p), true);
  await p.page.keyboard.press('Shift+Tab');
  assert.equal(await focused(p), 'seeAll');
  await p.page.focus('#menuBtn');
  await gtkShiftTab(p);
  assert.equal(await focused(p), 'seeAll', 'Shift+Tab as WebKitGTK reports it');
  // Inside a dialog the same key goes round the dialog.
  await p.page.focus('#menuBtn');
  await p.page.keyboard.press('Enter');
  await p.page.locator('#menu').waitFor({ state: 'visible' });
  assert.equal(await focused(p), 'menuX');
  await gtkShiftTab(p);
  assert.equal(await focused(p), 'miReport');
});

const LONG_TASK = '🚀 Quarterly planning review with finance, sales and the whole leadership team';
const LONG_BREAK = 'Extended lunch with the whole product team at the riverside place';
const LONG_COMPANY = 'Korvane Precision Instruments and Industrial Measurement Systems GmbH';

test('a name cut short in a control shows whole when the keyboard focuses it, and names the control', async (t) => {
  const p = await openSignedIn(t, {
    viewport: { width: 380, height: 868 },
    handlers: {
      get_tasks: () => ({ mode: 'optional', current: 7, tasks: [T(6, 'Short'), T(7, LONG_TASK)] }),
      get_breaks: () => ({ ...breaks(null), types: { ...breaks(null).types, lunch: { ...breaks(null).types.lunch, label: LONG_BREAK } } }),
      get_team: () => ({ version: '1.0.1', company: LONG_COMPANY, canTrackSelf: true, trackFor: 'company' }),
    },
  });
  await p.page.locator('#brkBox .bBtn').first().waitFor();
  await p.until(() => p.page.evaluate(() => document.querySelector('#taskCur .tName').textContent.length > 20), 'task painted');
  const tip = () => p.page.evaluate(() => {
    const e = document.getElementById('tip');
    if (e.classList.contains('hide')) return null;
    const r = e.getBoundingClientRect(), a = document.activeElement.getBoundingClientRect();
    return { text: e.textContent, inWindow: r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight,
      clear: r.top >= a.bottom || r.bottom <= a.top };
  });
  const name = async (sel) => (await p.page.locator(sel).ariaSnapshot()).split('\n')[0];

  // Reached by Tab from the start button, as a keyboard user reaches them.
  await p.page.focus('#toggleBtn');
  await p.page.keyboard.press('Tab');
  assert.equal(await focused(p), 'taskPick');
  assert.deepEqual(await tip(), { text: LONG_TASK, inWindow: true, clear: true });
  assert.ok((await name('#taskPick')).includes(LONG_TASK), await name('#taskPick'));
  await p.page.keyboard.press('Tab');
  assert.equal(await focused(p), 'lunch');
  assert.deepEqual(await tip(), { text: LONG_BREAK, inWindow: true, clear: true });
  assert.ok((await name('.bBtn[data-type="lunch"]')).includes(LONG_BREAK));
  await p.page.keyboard.press('Tab');
  assert.equal(await focused(p), 'tea');
  assert.equal(await tip(), null, 'a name shown whole has no tooltip');
  // Escape puts it away without moving the focus.
  await p.page.keyboard.press('Shift+Tab');
  assert.notEqual(await tip(), null);
  await p.page.keyboard.press('Escape');
  assert.equal(await tip(), null);
  assert.equal(await focused(p), 'lunch');

  // The options of the open list.
  await p.page.focus('#taskPick');
  await p.page.keyboard.press('Enter');
  assert.equal(await focused(p), '7');
  assert.deepEqual(await tip(), { text: LONG_TASK, inWindow: true, clear: true });
  assert.ok((await name('#taskList .opt[data-v="7"]')).includes(LONG_TASK));
  await p.page.keyboard.press('ArrowUp');
  assert.equal(await tip(), null);
  await p.page.keyboard.press('Escape');

  // The company on the "Tracking time for" switch.
  await p.page.keyboard.press('Shift+Tab');
  await p.page.keyboard.press('Shift+Tab');
  assert.equal(await focused(p), 'menuBtn');
  await p.page.keyboard.press('Enter');
  await p.page.locator('#ctxBox').waitFor({ state: 'visible' });
  await p.page.keyboard.press('Tab');
  assert.equal(await focused(p), 'ctxCompany');
  assert.deepEqual(await tip(), { text: LONG_COMPANY, inWindow: true, clear: true });
  assert.ok((await name('#ctxCompany')).includes(LONG_COMPANY));
  await p.page.keyboard.press('Tab');
  assert.equal(await tip(), null, 'gone with the focus');
  // The person and the company in the sheet's head wrap, whole.
  await p.emit('status', status({ name: LONG_BREAK, company: LONG_COMPANY }));
  for (const sel of ['#m-name', '#m-company']) {
    const shown = await p.page.evaluate((s) => {
      const e = document.querySelector(s);
      return { fits: e.scrollWidth <= e.clientWidth + 1, lines: Math.round(e.offsetHeight / parseFloat(getComputedStyle(e).lineHeight)) };
    }, sel);
    assert.ok(shown.fits && shown.lines >= 2, `${sel}: ${JSON.stringify(shown)}`);
  }
});
