// The bridge object: what each member sends, its events, and the click rule
// that sends links to the browser instead of navigating the window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, FIXTURES } from './harness.mjs';

useBrowser();

FIXTURES.set('/bridge-fixture.html', `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>t</title></head><body>
<a id="caps" href="HTTPS://example.com/Path?q=1"><img id="capsImg" alt="x" width="10" height="10" src="brand/tray.png"></a>
<a id="http" href="http://example.com/">http</a>
<a id="mail" href="MailTo:help@example.com">mail</a>
<a id="rel" href="other.html">relative</a>
<a id="frag" href="#top">fragment</a>
<a id="js" href="javascript:void(0)">js</a>
<a id="ftp" href="ftp://example.com/">ftp</a>
<a id="bare">no href</a>
<script src="bridge.js"></script>
<script>
window.seen = []; window.bubbled = []; window.keep = true;
// Runs after the bridge's capture listener: records what it decided, then
// keeps the fixture loaded for the next click.
document.addEventListener('click', function (e) { window.seen.push([e.target.id, e.defaultPrevented]); if (window.keep) e.preventDefault(); }, true);
document.body.addEventListener('click', function (e) { window.bubbled.push(e.target.id); });
</script>
</body></html>`);

const open = (t) => openPage(t, { path: '/bridge-fixture.html' });

test('every member sends its command with the argument object {a}', async (t) => {
  const p = await open(t);
  const cases = [
    // [call expression, command, expected "a"]
    ['wl.login()', 'login', null],
    ['wl.login({server: "s", email: "e", password: "p"})', 'login', { server: 's', email: 'e', password: 'p' }],
    ['wl.restoreSession()', 'restore_session', null],
    ['wl.linkStart()', 'link_start', {}],
    ['wl.linkStart(null)', 'link_start', {}],
    ['wl.linkStart({via: ""})', 'link_start', { via: '' }],
    ['wl.linkStart({via: "google"})', 'link_start', { via: 'google' }],
    ['wl.linkCancel()', 'link_cancel', null],
    ['wl.openSignup()', 'open_signup', null],
    ['wl.start()', 'start', null],
    ['wl.stop()', 'stop', null],
    ['wl.logout()', 'logout', null],
    ['wl.getPrefs()', 'get_prefs', null],
    ['wl.defaultServer()', 'default_server', null],
    ['wl.discoverServer("http://localhost:4100")', 'discover_server', 'http://localhost:4100'],
    ['wl.setPref("startup", true)', 'set_pref', { k: 'startup', v: true }],
    ['wl.getTeam()', 'get_team', null],
    ['wl.setTrackContext("self")', 'set_track_context', 'self'],
    ['wl.getPerms()', 'get_perms', null],
    ['wl.getBreaks()', 'get_breaks', null],
    ['wl.startBreak("lunch")', 'start_break', 'lunch'],
    ['wl.endBreak()', 'end_break', null],
    ['wl.getSummary()', 'get_summary', null],
    ['wl.getTasks()', 'get_tasks', null],
    ['wl.setTask()', 'set_task', null],
    ['wl.setTask(0)', 'set_task', 0],
    ['wl.setTask(null)', 'set_task', null],
    ['wl.setTask(7)', 'set_task', 7],
    ['wl.stopNote("")', 'stop_note', ''],
    ['wl.stopNote("done")', 'stop_note', 'done'],
    ['wl.openCheckin()', 'open_checkin', null],
    ['wl.openDashboard()', 'open_dashboard', null],
    ['wl.hideToTray()', 'hide_to_tray', null],
    ['wl.openUpdate()', 'open_update', null],
    ['wl.visitWebsite()', 'visit_website', null],
    ['wl.reportError()', 'report_error', null],
  ];
  for (const [expr, cmd, a] of cases) {
    p.calls.length = 0;
    const isPromise = await p.page.evaluate(`(${expr}) instanceof Promise`);
    assert.equal(isPromise, true, `${expr} returns the invoke promise`);
    assert.equal(p.calls.length, 1, expr);
    assert.equal(p.calls[0].cmd, cmd, expr);
    assert.deepEqual(Object.keys(p.calls[0].args), ['a'], `${expr} sends only "a"`);
    assert.deepEqual(p.calls[0].args.a, a, expr);
  }
  assert.equal(await p.page.evaluate('wl.platform'), 'linux');
});

test('invoke results and refusals reach the caller unchanged', async (t) => {
  const p = await open(t);
  p.handlers.get_team = () => ({ version: '1.0.1' });
  p.handlers.get_tasks = () => { throw new Error('refused'); };
  assert.deepEqual(await p.page.evaluate('wl.getTeam()'), { version: '1.0.1' });
  assert.match(await p.page.evaluate('wl.getTasks().then(() => "ok", (e) => "rejected: " + e.message)'), /rejected: .*refused/);
});

test('events reach every subscriber; loggedout drops its payload', async (t) => {
  const p = await open(t);
  await p.page.evaluate(() => {
    window.got = [];
    wl.onStatus((s) => window.got.push(['a', s]));
    wl.onStatus((s) => window.got.push(['b', s]));
    wl.onLink((l) => window.got.push(['link', l]));
    wl.onLoggedOut(function () { window.got.push(['out', arguments.length]); });
  });
  await p.emit('status', { running: true });
  await p.emit('link', { status: 'approved' });
  await p.emit('loggedout', null);
  assert.deepEqual(await p.page.evaluate('window.got'), [
    ['a', { running: true }], ['b', { running: true }], ['link', { status: 'approved' }], ['out', 0],
  ]);
});

test('web and mail links go to open_url; other links are left to the page', async (t) => {
  const p = await open(t);
  const cases = [
    ['#capsImg', 'HTTPS://example.com/Path?q=1'],
    ['#http', 'http://example.com/'],
    ['#mail', 'MailTo:help@example.com'],
    ['#rel', null],
    ['#frag', null],
    ['#js', null],
    ['#ftp', null],
    ['#bare', null],
  ];
  for (const [sel, opened] of cases) {
    p.calls.length = 0;
    await p.page.evaluate(() => { window.seen = []; });
    await p.page.click(sel);
    assert.deepEqual(p.callsOf('open_url').map((c) => c.args.a), opened ? [opened] : [], sel);
    assert.deepEqual(await p.page.evaluate('window.seen'), [[sel.slice(1), !!opened]], `${sel}: default cancelled only for opened links`);
  }
  // The page's own handlers still see every click.
  assert.deepEqual(await p.page.evaluate('window.bubbled'), ['capsImg', 'http', 'mail', 'rel', 'frag', 'js', 'ftp', 'bare']);
});

test('a followed link is cancelled even when open_url fails', async (t) => {
  const p = await open(t);
  p.handlers.open_url = () => { throw new Error('no browser'); };
  await p.page.evaluate(() => { window.keep = false; });
  await p.page.click('#http');
  await p.waitCall('open_url');
  assert.equal(new URL(p.page.url()).pathname, '/bridge-fixture.html');
});
