// What every screen shares: the small routines, the top bar and its date,
// the sticky hero, the hidden own title bar, fonts and keyboard focus.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, openSignedIn, status } from './harness.mjs';

useBrowser();

test('esc, mmss and hm', async (t) => {
  const p = await openPage(t);
  const run = (fn, cases) => p.page.evaluate(([f, c]) => c.map((x) => window[f](x)), [fn, cases]);
  assert.deepEqual(await run('esc', [null, undefined, 0, false, 'Tom & "Jerry" <b>it\'s</b>']),
    ['', '', '0', 'false', 'Tom &amp; &quot;Jerry&quot; &lt;b&gt;it\'s&lt;/b&gt;']);
  assert.deepEqual(await run('mmss', [0, 247, 3599.6, -5, 6000, 59.4, 'x']), ['00:00', '04:07', '60:00', '00:00', '100:00', '00:59', '00:00']);
  assert.deepEqual(await run('hm', [0, 425, 59.5, -3, 600, 1439.4, undefined]), ['0h 00m', '7h 05m', '1h 00m', '0h 00m', '10h 00m', '23h 59m', '0h 00m']);
});

test('top bar: bare when signed out, date and menu when signed in', async (t) => {
  const p = await openSignedIn(t, { time: new Date('2026-12-11T23:59:30') });
  const bar = () => p.page.evaluate(() => {
    const b = document.getElementById('topBar'), cs = getComputedStyle(b);
    return [b.classList.contains('bare'), cs.position, document.getElementById('topDate').textContent, !document.getElementById('menuBtn').classList.contains('hide')];
  });
  assert.deepEqual(await bar(), [false, 'sticky', 'Fri 11 Dec', true]);
  assert.equal(await p.page.locator('#topBar img').getAttribute('alt'), 'Pellomatic');
  assert.equal(await p.page.locator('#topBar img').evaluate((i) => i.getBoundingClientRect().height), 26);
  await p.page.clock.runFor(60000);
  assert.equal((await bar())[2], 'Sat 12 Dec', 'the date moves on within a minute of midnight');
  await p.emit('loggedout', null);
  const out = await bar();
  assert.deepEqual([out[0], out[1], out[3]], [true, 'static', false]);
  assert.equal(await p.visible('#topDate'), false);
});

test('the hero and start button stay in view on short windows only', async (t) => {
  for (const [height, pinned] of [[720, true], [721, false]]) {
    await t.test(`${height} px`, async (t2) => {
      const p = await openSignedIn(t2, { viewport: { width: 480, height } });
      await p.emit('status', status());
      await p.page.evaluate(() => { document.getElementById('daylog').style.height = '2000px'; });
      await p.page.evaluate(() => document.body.scrollTo(0, 600));
      const top = await p.page.evaluate(() => [document.getElementById('hero').getBoundingClientRect().top, document.getElementById('toggleBtn').getBoundingClientRect().bottom]);
      if (pinned) {
        assert.equal(top[0], 63, 'hero sticks under the top bar');
        assert.ok(top[1] < height, 'start button in view');
      } else {
        assert.ok(top[1] < 63, `hero scrolled away (${top})`);
      }
      // The document itself never scrolls, only the body.
      assert.equal(await p.page.evaluate(() => document.documentElement.scrollTop), 0);
    });
  }
});

test('the own title bar stays hidden and its icon follows the status', async (t) => {
  const p = await openSignedIn(t);
  assert.equal(await p.visible('#wtb'), false);
  assert.equal(await p.page.evaluate(() => [document.body.classList.contains('wtb'), getComputedStyle(document.body).paddingTop]).then((x) => x.join()), 'false,0px');
  const cases = [
    [null, 'off'],
    [{ running: true }, 'off'],
    [status({ running: true }), 'active'],
    [status({ paused: true, ready: false }), 'paused'],
    [status({ autoPaused: true, ready: false }), 'paused'],
    [status({ paused: true, ready: true }), 'off'],
  ];
  for (const [payload, icon] of cases) {
    await p.emit('status', payload);
    assert.equal(await p.page.getAttribute('#wtbIcon', 'src'), `brand/tray-${icon}.png`, JSON.stringify(payload));
  }
  assert.equal(p.callsOf('hide_to_tray').length, 0);
});

test('all eight font faces load from the page', async (t) => {
  const p = await openSignedIn(t);
  await p.emit('status', status({ running: true }));
  const faces = await p.page.evaluate(async () => {
    const want = [['Manrope', 500], ['Manrope', 600], ['Manrope', 700], ['Manrope', 800], ['Figtree', 400], ['Figtree', 500], ['Figtree', 600], ['Figtree', 700]];
    await Promise.all(want.map(([f, w]) => document.fonts.load(`${w} 16px ${f}`)));
    return Array.from(document.fonts).filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight}`).sort();
  });
  assert.deepEqual(faces, ['Figtree 400', 'Figtree 500', 'Figtree 600', 'Figtree 700', 'Manrope 500', 'Manrope 600', 'Manrope 700', 'Manrope 800']);
});

// Tabs through a screen and returns the ids (or texts) of the focused controls
// together with whether each shows a focus ring.
async function tabThrough(p, n) {
  const seen = [];
  for (let i = 0; i < n; i++) {
    await p.page.keyboard.press('Tab');
    seen.push(await p.page.evaluate(() => {
      const e = document.activeElement, cs = getComputedStyle(e);
      const ring = cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0 || cs.boxShadow !== 'none';
      return [e.id || e.textContent.trim(), ring];
    }));
  }
  return seen;
}

test('keyboard: every control is reachable and shows a focus ring', async (t) => {
  const p = await openPage(t);
  await p.page.locator('#loginView').waitFor({ state: 'visible' });
  const login = await tabThrough(p, 6);
  assert.deepEqual(login.map((x) => x[0]), ['webBtn', 'gBtn', 'email', 'pass', 'loginBtn', 'signupBtn']);
  assert.ok(login.every((x) => x[1]), JSON.stringify(login));

  await p.emit('link', { status: 'approved', user: { name: 'Ada' } });
  await p.emit('status', status({ update: { version: '2.0.0' } }));
  await p.waitCall('get_tasks');
  await p.page.click('#topDate'); // start the tab order at the top bar
  const main = await tabThrough(p, 5);
  assert.deepEqual(main.map((x) => x[0]), ['menuBtn', 'toggleBtn', 'updBox', 'taskPick', 'seeAll']);
  assert.ok(main.every((x) => x[1]), JSON.stringify(main));

  await p.page.click('#menuBtn');
  const menu = await tabThrough(p, 5);
  assert.deepEqual(menu.map((x) => x[0]), ['miDash', 'miSettings', 'miWeb', 'miLogout', 'miReport']);
  assert.ok(menu.every((x) => x[1]), JSON.stringify(menu));
});
