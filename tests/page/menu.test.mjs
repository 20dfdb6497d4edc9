// The menu sheet, the tracking-time switch and the settings dialog.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openSignedIn, status, deferred } from './harness.mjs';

useBrowser();

const team = (over = {}) => ({ version: '1.0.1', company: 'Acme', restrictedCount: 3, canTrackSelf: true, trackFor: 'company', ...over });

async function openMenu(p) {
  await p.page.click('#menuBtn');
  await p.page.locator('#menu').waitFor({ state: 'visible' });
}

test('menu opens from the button and closes by its ways', async (t) => {
  const p = await openSignedIn(t);
  await openMenu(p);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'menuX');
  await p.page.click('#menuX');
  assert.equal(await p.visible('#menu'), false);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'menuBtn', 'focus returns to the menu button');

  await openMenu(p);
  await p.page.click('.rows');
  assert.equal(await p.visible('#menu'), true, 'a click on the sheet keeps it open');
  await p.page.mouse.click(10, 400);
  assert.equal(await p.visible('#menu'), false, 'a click on the backdrop closes it');

  const items = [
    ['#miDash', 'open_dashboard', false],
    ['#miWeb', 'visit_website', true],
    ['#miReport', 'report_error', true],
  ];
  for (const [sel, cmd, staysOpen] of items) {
    await openMenu(p);
    await p.page.click(sel);
    await p.waitCall(cmd);
    assert.equal(await p.visible('#menu'), staysOpen, sel);
    if (staysOpen) await p.page.click('#menuX');
  }
  assert.equal(await p.page.locator('#miReport').getAttribute('href'), null);
  assert.equal(p.callsOf('open_url').length, 0);
  // Report a problem is reachable from the keyboard too.
  await openMenu(p);
  await p.page.focus('#miReport');
  await p.page.keyboard.press('Enter');
  await p.waitCall('report_error', 2);
});

test('sign out closes the sheet before the command goes out', async (t) => {
  const d = deferred();
  const p = await openSignedIn(t);
  p.handlers.logout = async () => { p.menuOpenAtLogout = await p.page.isVisible('#menu'); return d.promise; };
  await openMenu(p);
  await p.page.click('#miLogout');
  await p.waitCall('logout');
  await p.until(() => p.menuOpenAtLogout !== undefined, 'logout handler');
  assert.equal(p.menuOpenAtLogout, false);
  d.resolve(null);
  await p.emit('loggedout', null);
  assert.equal(await p.visible('#loginView'), true);
});

test('the context box follows get_team', async (t) => {
  const cases = [
    [team({ canTrackSelf: false }), null],
    [team({ canTrackSelf: 'yes' }), null],
    [team(), ['Acme', 'company', 'Your manager sees this time and its screenshots.']],
    [team({ company: '', trackFor: 'self' }), ['Your company', 'self', 'Private — nobody at work sees this time.']],
    [team({ company: '<i>Co</i>' }), ['<i>Co</i>', 'company', 'Your manager sees this time and its screenshots.']],
  ];
  for (const [answer, want] of cases) {
    await t.test(JSON.stringify(answer), async (t2) => {
      const p = await openSignedIn(t2, { handlers: { get_team: () => answer } });
      await p.emit('status', status());
      await openMenu(p);
      await p.until(() => p.page.evaluate(() => document.getElementById('m-ver').textContent === 'Version 1.0.1'), 'version');
      const got = await p.page.evaluate(() => {
        if (document.getElementById('ctxBox').classList.contains('hide')) return null;
        return [document.getElementById('ctxCoName').textContent,
          document.getElementById('ctxSelf').classList.contains('on') ? 'self' : 'company',
          document.getElementById('ctxNote').textContent];
      });
      assert.deepEqual(got, want);
    });
  }
});

test('a failing get_team leaves the sheet as it was', async (t) => {
  const p = await openSignedIn(t, { handlers: { get_team: () => team({ version: '1.0.1' }) } });
  // While the sheet is closed a status asks nothing of the agent for it; opening it does.
  await p.emit('status', status());
  await p.emit('status', status());
  assert.equal(p.callsOf('get_team').length, 0);
  await openMenu(p);
  await p.until(async () => (await p.page.locator('#m-ver').textContent()) === 'Version 1.0.1', 'version');
  p.handlers.get_team = () => { throw new Error('x'); };
  await p.emit('status', status());
  await p.waitCall('get_team', 2);
  assert.equal(await p.page.locator('#m-ver').textContent(), 'Version 1.0.1');
  assert.equal(await p.page.locator('#ctxBox').evaluate((e) => e.classList.contains('hide')), false);
});

test('switching to "Just for me" asks first; back to the company does not', async (t) => {
  let mode = 'company';
  const gate = { d: null };
  const p = await openSignedIn(t, {
    handlers: {
      get_team: () => team({ trackFor: mode }),
      set_track_context: async (m) => { await gate.d.promise; if (m !== 'bad') mode = m; return { ok: true, mode: m }; },
    },
  });
  await p.emit('status', status());
  await openMenu(p);
  await p.page.locator('#ctxBox').waitFor({ state: 'visible' });

  // Already chosen: nothing happens.
  await p.page.click('#ctxCompany');
  assert.equal(p.dialogs.length, 0);

  // No: nothing is invoked.
  p.answerDialogs(false);
  await p.page.click('#ctxSelf');
  assert.deepEqual(p.dialogs.map((d) => d.message), ['Track this time just for you?\n\nIt will NOT go to Acme: your manager will not see these hours or screenshots, and they will not count for pay.\n\nThe timer pauses; press Start again.']);
  assert.equal(p.callsOf('set_track_context').length, 0);
  assert.equal(await p.visible('#menu'), true);

  // Yes: both parts wait for the answer, then the sheet closes.
  gate.d = deferred();
  p.answerDialogs(true);
  await p.page.click('#ctxSelf');
  assert.equal((await p.waitCall('set_track_context')).args.a, 'self');
  assert.deepEqual(await p.page.evaluate(() => [ctxCompany.disabled, ctxSelf.disabled]), [true, true]);
  gate.d.resolve();
  await p.page.locator('#menu').waitFor({ state: 'hidden' });
  assert.deepEqual(await p.page.evaluate(() => [ctxCompany.disabled, ctxSelf.disabled, CTX.mode]), [false, false, 'self']);
  assert.equal(await p.page.evaluate(() => document.getElementById('ctxSelf').classList.contains('on')), true);

  // Back to the company: no question.
  await openMenu(p);
  await p.page.click('#ctxCompany');
  await p.waitCall('set_track_context', 2);
  assert.equal(p.dialogs.length, 2);
  await p.page.locator('#menu').waitFor({ state: 'hidden' });
});

test('a refused or failing switch changes nothing', async (t) => {
  for (const answer of [() => ({ ok: false, error: 'Could not switch' }), () => { throw new Error('x'); }]) {
    await t.test(String(answer), async (t2) => {
      const p = await openSignedIn(t2, { handlers: { get_team: () => team(), set_track_context: answer } });
      await p.emit('status', status());
      await openMenu(p);
      await p.page.locator('#ctxBox').waitFor({ state: 'visible' });
      p.answerDialogs(true);
      await p.page.click('#ctxSelf');
      await p.waitCall('set_track_context');
      await p.until(() => p.page.evaluate(() => !ctxSelf.disabled), 'enabled again');
      assert.equal(await p.visible('#menu'), true);
      assert.deepEqual(await p.page.evaluate(() => [CTX.mode, ctxCompany.classList.contains('on')]), ['company', true]);
    });
  }
});

async function openSettings(p) {
  await openMenu(p);
  await p.page.click('#miSettings');
  await p.page.locator('#settings').waitFor({ state: 'visible' });
}
const prefRows = (p) => p.page.evaluate(() => Array.from(document.querySelectorAll('#prefBox .sRow')).map((r) => {
  const b = r.querySelector('button');
  return [r.querySelector('span').textContent, b.classList.contains('on'), b.getAttribute('aria-pressed'), b.disabled, r.classList.contains('dis')];
}));

test('settings: local switches, locked rows and saving', async (t) => {
  const p = await openSignedIn(t, {
    handlers: {
      get_prefs: () => ({ startup: true, autoStart: 0, shotNotif: 'yes', primaryOnly: true, idleNotif: false, minimizeTray: true }),
      get_perms: () => ({ primaryOnly: false, startup: true, idleNotif: null }),
    },
  });
  await openSettings(p);
  assert.deepEqual(p.calls.slice(-3).map((c) => c.cmd), ['get_prefs', 'get_perms', 'get_team']);
  assert.equal(await p.visible('#menu'), false);
  assert.deepEqual(await prefRows(p), [
    ['Open at login', true, 'true', false, false],
    ['Start tracking when the app opens', false, 'false', false, false],
    ['Notice after each screenshot', true, 'true', false, false],
    ['Capture my main screen only · set by your company', true, 'true', true, true],
    ['Tell me when I go idle', false, 'false', false, false],
    ['Notify me when the timer starts or stops', false, 'false', false, false],
    ['Closing the window (X) hides it to the tray instead of quitting', true, 'true', false, false],
  ]);
  await p.page.click('#prefBox .sRow:nth-child(2) button');
  await p.page.click('#prefBox .sRow:nth-child(1) button');
  await p.page.click('#prefBox .sRow:nth-child(4) button', { force: true });
  assert.deepEqual(p.argsOf('set_pref'), [{ k: 'autoStart', v: true }, { k: 'startup', v: false }]);
  const rows = await prefRows(p);
  assert.deepEqual([rows[0][1], rows[1][1], rows[1][2]], [false, true, 'true']);

  // Done, the close button and the backdrop all close it.
  await p.page.click('#setDone');
  assert.equal(await p.visible('#settings'), false);
  await openSettings(p);
  await p.page.click('#setX');
  assert.equal(await p.visible('#settings'), false);
  await openSettings(p);
  await p.page.mouse.click(200, 20);
  assert.equal(await p.visible('#settings'), false);
});

test('settings: company rows', async (t) => {
  const cases = [
    [{}, ['Every 10 min', 'After 5 min', 'None', 'Not allowed', 'Counted', 'Recorded', '0']],
    [{ screenshotInterval: 4, autoPause: 10, weeklyLimit: '40h', allowOffline: true, activityTracking: false, appTracking: false, restrictedCount: 7 },
      ['Every 15 min', 'After 10 min', '40h', 'Allowed', 'Not counted', 'Not recorded', '7']],
    [{ screenshotInterval: 7, autoPause: 0, weeklyLimit: '', restrictedApps: ['a', 'b'] }, ['Every 9 min', 'After 5 min', 'None', 'Not allowed', 'Counted', 'Recorded', '2']],
    [{ screenshotInterval: 120, weeklyLimit: '<b>38h</b>', restrictedCount: 0, restrictedApps: ['a'] }, ['Every 1 min', 'After 5 min', '<b>38h</b>', 'Not allowed', 'Counted', 'Recorded', '0']],
  ];
  for (const [teamAnswer, want] of cases) {
    await t.test(JSON.stringify(teamAnswer), async (t2) => {
      const p = await openSignedIn(t2, { handlers: { get_team: () => teamAnswer } });
      await openSettings(p);
      const got = await p.page.evaluate(() => Array.from(document.querySelectorAll('#teamBox .sRow')).map((r) => [r.children[0].textContent, r.children[1].textContent]));
      assert.deepEqual(got.map((r) => r[0]), ['Screenshots', 'Auto-pause when idle', 'Weekly limit', 'Offline time', 'Activity level', 'App names', 'Blocked apps']);
      assert.deepEqual(got.map((r) => r[1]), want);
    });
  }
});

test('settings: failed reads show defaults, everything allowed and off', async (t) => {
  const fail = () => { throw new Error('x'); };
  const p = await openSignedIn(t, { handlers: { get_prefs: fail, get_perms: () => null, get_team: fail } });
  await openSettings(p);
  const rows = await prefRows(p);
  assert.ok(rows.every((r) => r[1] === false && r[3] === false), JSON.stringify(rows));
  assert.equal(await p.page.locator('#teamBox').innerText(), 'Screenshots\nEvery 10 min\nAuto-pause when idle\nAfter 5 min\nWeekly limit\nNone\nOffline time\nNot allowed\nActivity level\nCounted\nApp names\nRecorded\nBlocked apps\n0');
});

test('settings: privacy readouts follow the status while open', async (t) => {
  const p = await openSignedIn(t);
  const read = () => p.page.evaluate(() => ['s-detected', 's-site', 's-skips', 's-lastskip', 'p-state'].map((id) => document.getElementById(id).textContent)
    .concat(document.getElementById('p-state').classList.contains('warn')));
  await p.emit('status', status({ detected: 'Code', site: 'github.com', skips: 2, lastSkip: '10:01 AM · WhatsApp' }));
  await openSettings(p);
  assert.deepEqual(await read(), ['Code', 'github.com', '2', '10:01 AM · WhatsApp', 'Protected', false]);
  await p.emit('status', status({ detectOk: false, detected: '', site: 'x.com', appTracking: false, skips: undefined, lastSkip: '' }));
  assert.deepEqual(await read(), ['—', 'not tracked', '0', '—', 'Check needed', true]);
  // A closed dialog is not written.
  await p.page.click('#setDone');
  await p.emit('status', status({ detected: 'Slack', detectOk: true }));
  assert.equal((await read())[0], '—');
});
