// Start-up (server discovery, stored sign-in), the three sign-in ways, the
// "link" outcome and the way back after "loggedout".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, deferred } from './harness.mjs';

useBrowser();

const NO_SERVER = 'This installer has no server address. Ask your admin for a new copy.';
const views = (p) => p.page.evaluate(() => ['bootView', 'loginView', 'runView'].filter((id) => !document.getElementById(id).classList.contains('hide')));

async function onLogin(p) {
  await p.page.locator('#loginView').waitFor({ state: 'visible' });
  assert.deepEqual(await views(p), ['loginView']);
}

test('start-up opens on the boot view and waits for the server answer', async (t) => {
  const d = deferred();
  const p = await openPage(t, { handlers: { default_server: () => d.promise } });
  assert.deepEqual(await views(p), ['bootView']);
  assert.equal(await p.visible('#menuBtn'), false);
  assert.equal(await p.text('#bootView p'), 'Checking your sign-in');
  d.resolve('https://app.pellomatic.test');
  await onLogin(p);
});

test('start-up: server note and the order of discovery and restore', async (t) => {
  const cases = [
    {
      name: 'one server answers',
      discover: (a) => ({ url: 'https://app.pellomatic.test/', found: [a], multiple: false }),
      note: 'Connected to app.pellomatic.test/', bad: false, colours: [],
    },
    {
      name: 'nobody answers (the address stays the configured one)',
      discover: () => ({ url: 'http://localhost:4100', found: [], tried: ['http://localhost:4100'], none: true }),
      note: 'Connected to app.pellomatic.test · not responding', bad: true, colours: [['not responding', 'rgb(192, 57, 43)']],
    },
    {
      name: 'two local servers',
      discover: () => ({ url: 'http://localhost:4100', found: ['http://localhost:4100', 'http://localhost:4101'], multiple: true }),
      note: 'Connected to localhost:4100 · 2 local servers found — if your account is not on this one, close the others',
      bad: false, colours: [['2 local servers found — if your account is not on this one, close the others', 'rgb(199, 119, 0)']],
    },
    {
      name: 'a host that is markup',
      discover: () => ({ url: 'https://<b>evil</b>.test', found: [], multiple: false }),
      note: 'Connected to <b>evil</b>.test', bad: false, colours: [],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t2) => {
      const p = await openPage(t2, { handlers: { discover_server: c.discover } });
      await onLogin(p);
      assert.deepEqual(p.calls.slice(0, 3).map((x) => x.cmd), ['default_server', 'discover_server', 'restore_session']);
      assert.equal(p.calls[1].args.a, 'https://app.pellomatic.test');
      assert.equal(await p.text('#srvNote'), c.note);
      assert.equal(await p.page.locator('#srvNote').evaluate((e) => e.classList.contains('bad')), c.bad);
      assert.equal(await p.page.locator('#srvNote b').count(), 1, 'only the host is bold');
      for (const [text, colour] of c.colours) {
        assert.equal(await p.page.locator('#srvNote span span', { hasText: text }).evaluate((e) => getComputedStyle(e).color), colour);
      }
    });
  }
});

test('start-up: each road ends on one screen', async (t) => {
  const cases = [
    { name: 'no server address', h: { default_server: () => '' }, view: 'loginView', cmds: ['default_server'], note: false },
    { name: 'default_server fails', h: { default_server: () => { throw new Error('x'); } }, view: 'loginView', cmds: ['default_server'], note: false },
    { name: 'discovery fails', h: { discover_server: () => { throw new Error('x'); } }, view: 'loginView', cmds: ['default_server', 'discover_server', 'restore_session'], note: false },
    { name: 'stored sign-in', h: { restore_session: () => ({ name: 'Ada Lovelace' }) }, view: 'runView', note: true },
    { name: 'offline restore', h: { restore_session: () => ({ name: 'Ada Lovelace', offline: true }) }, view: 'runView', note: true },
    { name: 'stored sign-in while no server answers', h: { discover_server: () => ({ url: 'x', none: true, found: [] }), restore_session: () => ({ name: 'Ada' }) }, view: 'runView', note: true },
    { name: 'restore answers false', h: { restore_session: () => false }, view: 'loginView', note: true },
    { name: 'restore with an empty name', h: { restore_session: () => ({ name: '' }) }, view: 'loginView', note: true },
    { name: 'restore fails', h: { restore_session: () => { throw new Error('x'); } }, view: 'loginView', note: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t2) => {
      const p = await openPage(t2, { handlers: c.h });
      await p.page.locator('#' + c.view).waitFor({ state: 'visible' });
      assert.deepEqual(await views(p), [c.view]);
      if (c.cmds) {
        await p.page.waitForTimeout(50);
        assert.deepEqual(p.calls.map((x) => x.cmd), c.cmds);
      }
      if (c.view === 'runView') {
        assert.equal(await p.visible('#menuBtn'), true);
        await p.waitCall('get_tasks');
        assert.ok(p.callsOf('get_breaks').length && p.callsOf('get_summary').length);
        assert.equal(await p.page.locator('#m-name').textContent(), c.h.restore_session().name);
      } else {
        assert.equal(await p.visible('#menuBtn'), false);
        assert.equal(await p.page.locator('#topBar').evaluate((e) => e.classList.contains('bare')), true);
      }
      assert.equal(await p.visible('#srvNote'), c.note && c.view === 'loginView');
    });
  }
});

test('no server or no answer: every way explains it and sends nothing', async (t) => {
  const cases = [
    { name: 'no address', h: { default_server: () => '' }, web: NO_SERVER, pw: NO_SERVER, asks: 0 },
    {
      name: 'not responding', h: { discover_server: () => ({ url: 'https://app.pellomatic.test', none: true, found: [] }) },
      web: 'Cannot reach the Pellomatic server. Check your internet connection and try again.',
      pw: 'Cannot reach the Pellomatic server. Check your internet connection, then try again — your password is fine.',
      asks: 3,
    },
    {
      name: 'discovery keeps failing', h: { discover_server: () => { throw new Error('x'); } },
      web: 'Cannot reach the Pellomatic server. Check your internet connection and try again.',
      pw: 'Cannot reach the Pellomatic server. Check your internet connection, then try again — your password is fine.',
      asks: 3,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t2) => {
      const p = await openPage(t2, { handlers: c.h });
      await onLogin(p);
      const before = p.calls.length;
      for (const [btn, msg] of [['#webBtn', c.web], ['#gBtn', c.web], ['#loginBtn', c.pw]]) {
        await p.page.locator('#err').evaluate((e) => { e.textContent = 'stale'; });
        await p.page.click(btn);
        assert.equal(await p.text('#err'), msg, btn);
      }
      assert.equal(await p.text('#loginBtn'), 'Sign in');
      assert.equal(await p.text('#webBtn'), 'Sign in with your browser');
      assert.equal(await p.page.locator('#webBtn').isDisabled(), false);
      // Each way asks once more whether the server answers now, and sends nothing else.
      assert.deepEqual(p.calls.slice(before).map((c) => c.cmd), Array(c.asks).fill('discover_server'));
      assert.deepEqual(p.argsOf('discover_server').slice(1), Array(c.asks).fill('https://app.pellomatic.test'));
    });
  }
});

// The page was loaded while the server was down (the note says so); the server comes back.
// Each way asks again, finds it, names it in the note and signs in; a server that answered
// once is not asked again. Also after a sign-out from a session restored offline.
test('a sign-in after an outage finds the server that came back', async (t) => {
  const ways = [
    { btn: '#webBtn', cmd: 'link_start' },
    { btn: '#gBtn', cmd: 'link_start' },
    { btn: '#loginBtn', cmd: 'login' },
  ];
  for (const restored of [false, true]) {
    for (const w of ways) {
      await t.test(`${w.btn}${restored ? ' after a sign-out' : ''}`, async (t2) => {
        let up = false;
        const p = await openPage(t2, {
          handlers: {
            discover_server: (a) => (up ? { url: 'https://app.pellomatic.test/', found: [a], multiple: false }
              : { url: a, found: [], tried: [a], none: true }),
            restore_session: () => (restored ? { name: 'Ada', offline: true } : false),
            link_start: () => ({ ok: true, code: 'ABCD-1234', url: 'https://app.pellomatic.test/link?c=1' }),
            login: () => ({ ok: false, error: 'Wrong email or password.' }),
          },
        });
        if (restored) {
          await p.page.locator('#runView').waitFor({ state: 'visible' });
          await p.emit('loggedout', null);
        }
        await onLogin(p);
        assert.equal(await p.text('#srvNote'), 'Connected to app.pellomatic.test · not responding');
        up = true;
        await p.page.click(w.btn);
        await p.waitCall(w.cmd);
        assert.equal(p.callsOf('discover_server').length, 2);
        assert.equal(await p.text('#srvNote'), 'Connected to app.pellomatic.test/');
        assert.equal(await p.page.locator('#srvNote').evaluate((e) => e.classList.contains('bad')), false);
        if (w.cmd === 'login') {
          assert.equal(p.argsOf('login')[0].server, 'https://app.pellomatic.test/');
          assert.equal(await p.text('#err'), 'Wrong email or password.');
          await p.page.click(w.btn);
          await p.waitCall('login', 2);
        } else {
          await p.page.locator('#waitBox').waitFor({ state: 'visible' });
        }
        assert.equal(p.callsOf('discover_server').length, 2, 'asked once more, not at every sign-in');
      });
    }
  }
});

test('browser sign-in: busy button, code boxes and the wait box', async (t) => {
  const cases = [
    ['ab12-CD34', ['a', 'b', '1', '2', '|', 'C', 'D', '3', '4']],
    ['ABCDEFG', ['A', 'B', 'C', 'D', '|', 'E', 'F', 'G']],
    ['a1b2c', ['a', '1', 'b', '|', '2', 'c']],
    ['WXYZ', ['W', 'X', 'Y', 'Z']],
    ['----', '----'],
    ['<i>', ['i']],
    [undefined, ''],
  ];
  for (const [code, expected] of cases) {
    await t.test(`code ${JSON.stringify(code)}`, async (t2) => {
      const d = deferred();
      const p = await openPage(t2, { handlers: { link_start: () => d.promise } });
      await onLogin(p);
      const webHtml = await p.page.locator('#webBtn').innerHTML();
      await p.page.click('#webBtn');
      assert.deepEqual((await p.waitCall('link_start')).args.a, { via: '' });
      assert.equal(await p.text('#webBtn'), 'Opening your browser…');
      assert.equal(await p.page.locator('#webBtn').isDisabled(), true);
      d.resolve({ ok: true, code, expiresInMinutes: 10 });
      await p.page.locator('#waitBox').waitFor({ state: 'visible' });
      assert.equal(await p.page.locator('#webBtn').innerHTML(), webHtml, 'icon and label restored');
      for (const sel of ['#pwBox', '#webBtn', '#gBtn']) assert.equal(await p.visible(sel), false, sel);
      const got = await p.page.locator('#wcode').evaluate((w) => w.children.length
        ? Array.from(w.children).map((c) => (c.classList.contains('sp') ? '|' : c.textContent))
        : w.textContent);
      assert.deepEqual(got, expected);
    });
  }
});

test('browser sign-in: the wait box claims a browser only when one was opened', async (t) => {
  const url = 'http://127.0.0.1:4100/link?code=AB12-CD34';
  let opened = false;
  const p = await openPage(t, { handlers: { link_start: () => ({ ok: true, code: 'AB12-CD34', url, opened }) } });
  await onLogin(p);
  await p.page.click('#webBtn');
  await p.page.locator('#waitBox').waitFor({ state: 'visible' });
  assert.equal(await p.text('#waitTxt'), 'No browser could be opened on this computer. Open ' + url +
    ' in a browser, check the code there matches this one, then press Approve.');

  await p.page.click('#waitCancel');
  opened = true;
  await p.page.click('#webBtn');
  await p.until(async () => (await p.text('#waitTxt')).startsWith('We opened Pellomatic in your browser.'), 'browser text');
});

test('browser sign-in: Google way, refusal and a failing command', async (t) => {
  const p = await openPage(t, { handlers: { link_start: () => ({ ok: false, error: 'Too many sign-ins. <b>Wait</b>' }) } });
  await onLogin(p);
  await p.page.click('#gBtn');
  assert.deepEqual((await p.waitCall('link_start')).args.a, { via: 'google' });
  await p.until(async () => (await p.text('#err')) === 'Too many sign-ins. <b>Wait</b>', 'error text');
  assert.equal(await p.text('#gBtn'), 'Continue with Google');
  assert.equal(await p.visible('#waitBox'), false);

  // A command that fails outright must not leave the button stuck.
  p.handlers.link_start = () => { throw new Error('gone'); };
  await p.page.click('#webBtn');
  await p.until(async () => (await p.text('#err')) === 'Sign-in did not complete.', 'fallback text');
  assert.equal(await p.page.locator('#webBtn').isEnabled(), true);
  assert.equal(await p.text('#webBtn'), 'Sign in with your browser');
});

test('link events end the wait', async (t) => {
  const cases = [
    [{ status: 'denied' }, 'That sign-in was refused in the browser.'],
    [{ status: 'expired' }, 'The sign-in code expired. Try again.'],
    [{ status: 'cancelled' }, 'Sign-in did not complete.'],
    [{}, 'Sign-in did not complete.'],
  ];
  const p = await openPage(t, { handlers: { link_start: () => ({ ok: true, code: 'ABCD1234' }) } });
  await onLogin(p);
  for (const [payload, msg] of cases) {
    await p.page.click('#webBtn');
    await p.page.locator('#waitBox').waitFor({ state: 'visible' });
    await p.emit('link', payload);
    assert.equal(await p.text('#err'), msg, JSON.stringify(payload));
    assert.equal(await p.visible('#waitBox'), false);
    for (const sel of ['#pwBox', '#webBtn', '#gBtn']) assert.equal(await p.visible(sel), true, sel);
  }
  // Cancel forgets the pending sign-in and brings the three ways back.
  await p.page.click('#webBtn');
  await p.page.locator('#waitBox').waitFor({ state: 'visible' });
  await p.page.click('#waitCancel');
  await p.waitCall('link_cancel');
  assert.equal(await p.visible('#waitBox'), false);
  assert.equal(await p.visible('#webBtn'), true);

  // Approval lands on the main view with the user's name.
  await p.page.click('#webBtn');
  await p.page.locator('#waitBox').waitFor({ state: 'visible' });
  await p.emit('link', { status: 'approved', user: { name: 'Grace Hopper' } });
  assert.deepEqual(await views(p), ['runView']);
  assert.equal(await p.visible('#waitBox'), false);
  assert.equal(await p.page.locator('#m-name').textContent(), 'Grace Hopper');
  await p.waitCall('get_tasks');
  assert.deepEqual(p.calls.slice(-3).map((c) => c.cmd).sort(), ['get_breaks', 'get_summary', 'get_tasks']);
});

test('an approval without a user still opens the main view', async (t) => {
  const p = await openPage(t);
  await onLogin(p);
  await p.emit('link', { status: 'approved' });
  assert.deepEqual(await views(p), ['runView']);
  assert.equal(await p.page.locator('#m-name').textContent(), '—');
});

test('e-mail sign-in sends the fields untrimmed and shows refusals', async (t) => {
  const d = deferred();
  const p = await openPage(t, { handlers: { discover_server: () => ({ url: 'http://localhost:4100', found: ['http://localhost:4100'], multiple: false }), login: () => d.promise } });
  await onLogin(p);
  await p.page.fill('#email', ' ada@acme.test ');
  await p.page.fill('#pass', ' secret ');
  await p.page.press('#pass', 'Enter');
  assert.deepEqual((await p.waitCall('login')).args.a, { server: 'http://localhost:4100', email: ' ada@acme.test ', password: ' secret ' });
  assert.equal(await p.text('#loginBtn'), 'Connecting…');
  d.resolve({ ok: false, error: 'Wrong e-mail or password' });
  await p.until(async () => (await p.text('#err')) === 'Wrong e-mail or password', 'refusal');
  assert.equal(await p.text('#loginBtn'), 'Sign in');

  // Enter in the e-mail field works too; a pairing code goes the same road.
  p.handlers.login = () => ({ ok: true, user: { name: 'Ada Lovelace' } });
  await p.page.fill('#email', 'K7P2M9QX');
  await p.page.press('#email', 'Enter');
  await p.page.locator('#runView').waitFor({ state: 'visible' });
  assert.equal(p.argsOf('login')[1].email, 'K7P2M9QX');
  assert.deepEqual(await views(p), ['runView']);
  assert.equal(await p.page.locator('#m-name').textContent(), 'Ada Lovelace');
  assert.equal(await p.visible('#topDate'), true);
  await p.waitCall('get_tasks');
  assert.equal(await p.page.inputValue('#pass'), '', 'the password is gone once signed in');
});

test('loggedout brings back the sign-in view and stops the summary', async (t) => {
  const p = await openPage(t, {
    time: new Date('2026-12-11T10:00:00'),
    handlers: {
      restore_session: () => ({ name: 'Ada' }),
      get_breaks: () => ({ enabled: true, active: null, types: { lunch: { label: 'Lunch', minutes: 30, can: true }, tea: { label: 'Tea', minutes: 10, can: true } } }),
      get_summary: () => ({ days: [], week: 0 }),
    },
  });
  await p.page.locator('#runView').waitFor({ state: 'visible' });
  await p.waitCall('get_tasks');
  await p.page.click('#menuBtn');
  await p.page.locator('#err').evaluate((e) => { e.textContent = 'kept'; });
  await p.page.locator('#email').evaluate((e) => { e.value = 'ada@acme.test'; });
  await p.page.locator('#pass').evaluate((e) => { e.value = 'secret'; });
  await p.emit('loggedout', null);
  assert.deepEqual(await views(p), ['loginView']);
  assert.equal(await p.visible('#menu'), false);
  assert.equal(await p.visible('#menuBtn'), false);
  assert.equal(await p.page.locator('#brkBox').innerHTML(), '');
  assert.equal(await p.text('#err'), 'kept');
  assert.equal(await p.page.inputValue('#email'), 'ada@acme.test');
  assert.equal(await p.page.inputValue('#pass'), '', 'nobody can sign in again with Enter');
  assert.equal(await p.visible('#srvNote'), true);
  const summaries = p.callsOf('get_summary').length;
  await p.page.clock.runFor(180000);
  assert.equal(p.callsOf('get_summary').length, summaries, 'no summary after sign-out');
  assert.equal(p.callsOf('discover_server').length, 1, 'no second discovery');
});

test('sign-up link and the start-up note', async (t) => {
  const p = await openPage(t);
  await onLogin(p);
  await p.page.click('#signupBtn');
  await p.waitCall('open_signup');
  assert.match(await p.text('#loginView'), /It never records what you type, and it never starts by itself\./);
});
