#!/usr/bin/python3
"""Runs the page in WebKitGTK, the engine of the app's window, and checks that
the main screens work there without a script error, a console warning or a
policy violation. The Chromium tests cover the behaviour in depth; this one
catches what only this engine would reject.

Serves ui/ over loopback with the app's content security policy, replaces the
native side with a small double and drives the page from a script inside it.
Exit 0 on success, 1 on failure, 77 when WebKitGTK cannot be loaded (skip);
in CI (CI=true), where it must run, that is a failure too.
"""
import functools
import http.server
import json
import os
import socketserver
import sys
import threading

try:
    import gi
    gi.require_version('Gtk', '3.0')
    gi.require_version('WebKit2', '4.1')
    from gi.repository import GLib, Gtk, WebKit2
except (ImportError, ValueError) as e:
    if os.environ.get('CI') == 'true':
        print(f'failed: WebKitGTK is not available to Python ({e}), which CI must provide')
        sys.exit(1)
    print(f'skipped: WebKitGTK is not available to Python ({e})')
    sys.exit(77)

UI = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '../../ui'))
CSP = ("default-src 'self'; img-src 'self' https: data: asset:; style-src 'self' 'unsafe-inline'; "
       "script-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost; font-src 'self' data:")


class Handler(http.server.SimpleHTTPRequestHandler):
    def end_headers(self):
        if self.path.split('?')[0].endswith('.html'):
            self.send_header('Content-Security-Policy', CSP)
        super().end_headers()

    def log_message(self, *args):
        pass


# The native side's double: answers commands from a table, records calls,
# and records every console error or warning, script error and policy
# violation the page produces.
DOUBLE = r"""
(() => {
  const L = {}, A = window.__answers = {
    default_server: 'https://app.pellomatic.test',
    discover_server: { url: 'https://app.pellomatic.test', found: ['https://app.pellomatic.test'] },
    restore_session: { name: 'Ada Lovelace' },
    get_breaks: { enabled: true, active: null, breakMin: 0, types: {
      lunch: { label: 'Lunch', minutes: 30, perDay: 1, used: 0, can: true },
      tea: { label: 'Tea', minutes: 10, perDay: 3, used: 1, can: false, why: 'Not before 10:00' } } },
    get_summary: { week: 900, days: [{ date: '2026-12-10', tracked: 400, activity: 60 }, { date: '2026-12-11', tracked: 200, activity: 71 }],
      today: { activity: 71, hours24: Array.from({ length: 24 }, (_, h) => (h > 8 && h < 13 ? { p: 45, i: 8 } : {})), work: { from: '9:00', to: '17:00' }, aiWait: 12 } },
    get_tasks: { mode: 'required', current: null, tasks: [{ id: 1, title: 'Quarterly "report" & <notes>', colour: 'red', due: '2026-03-05' }, { id: 2, title: 'Review', colour: 'yellow', due: '—' }] },
    get_team: { version: '1.0.1', company: 'Acme', canTrackSelf: true, trackFor: 'company', screenshotInterval: 7 },
    get_perms: { primaryOnly: false },
    get_prefs: { startup: true },
    start: { needTask: true },
    link_start: { ok: true, code: 'ab12-CD34' },
  };
  window.__calls = [];
  window.__problems = [];
  for (const level of ['error', 'warn']) {
    const orig = console[level].bind(console);
    console[level] = (...a) => { window.__problems.push(level + ': ' + a.join(' ')); orig(...a); };
  }
  window.addEventListener('error', (e) => window.__problems.push('error: ' + e.message));
  window.addEventListener('unhandledrejection', (e) => window.__problems.push('unhandled: ' + e.reason));
  document.addEventListener('securitypolicyviolation', (e) => window.__problems.push('csp: ' + e.violatedDirective + ' ' + e.blockedURI));
  window.__PM__ = {
    invoke: (cmd, args) => { window.__calls.push([cmd, args]); return new Promise((ok) => setTimeout(() => ok(cmd in A ? A[cmd] : null), 2)); },
    listen: (ev, cb) => { (L[ev] = L[ev] || []).push(cb); return Promise.resolve(L[ev].length); },
  };
  window.__emit = (ev, p) => (L[ev] || []).forEach((cb) => cb(p));
})();
"""

# The flows, run inside the page once it has loaded. Each check that fails
# adds a line to the result.
DRIVER = r"""
(async () => {
  const fails = [], sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const $ = (id) => document.getElementById(id);
  const vis = (id) => { const e = $(id); return !!e && e.getClientRects().length > 0; };
  const check = (ok, what) => { if (!ok) fails.push(what); };
  const calls = (cmd) => window.__calls.filter((c) => c[0] === cmd);
  async function until(fn, what) { for (let i = 0; i < 200; i++) { if (fn()) return; await sleep(10); } fails.push('timed out: ' + what); }

  await until(() => vis('runView'), 'main view after a stored sign-in');
  await until(() => $('wkbars').children.length === 7, 'week bars');
  await document.fonts.ready;
  await until(() => document.fonts.check('800 16px Manrope') && document.fonts.check('400 16px Figtree'), 'fonts loaded');
  check(!vis('wtb') && getComputedStyle(document.body).paddingTop === '0px', 'own title bar hidden');
  check(document.activeElement === $('toggleBtn'), 'focus on the start button after the sign-in');

  const status = { running: true, ready: false, worked: '04h 05m', name: 'Ada Lovelace', company: 'Acme', online: true, queued: 0,
    nextShotIn: 150, detectOk: true, shots: 3, lastShot: '11:00 AM', monitors: 'main', update: { version: '1.1.0' },
    avatar: 'http://avatars.invalid/me.png', rec: { on: true, recording: true, quality: 720, live: true, viewers: [] },
    breaks: { enabled: true, breakMin: 0, active: { id: 1, type: 'lunch', label: 'Lunch', startStr: '12:00 PM', planned: 30, remainSec: 0, over: 2 }, types: {} } };
  window.__emit('status', status);
  await sleep(50);
  check($('s-timer').textContent === '4h 05m', 'worked time');
  check($('pill').textContent === 'On lunch', 'break chip');
  check($('brkClock').textContent === '+02:00' && getComputedStyle($('brkClock')).color === 'rgb(200, 58, 84)', 'over-time countdown');
  check(vis('recChip') && vis('liveChip') && vis('updBox'), 'recording, live and update');
  check($('menuBtn').textContent === 'AL', 'initials while the http picture is blocked');
  const bar = document.querySelector('#h24 .col:nth-child(10) .bar i');
  check(!!bar && Math.abs(bar.getBoundingClientRect().height - 34 * 0.75) < 1, 'chart bar height from a style attribute');

  // Task picker with the keyboard.
  $('taskPick').click();
  check(vis('taskList') && document.activeElement.dataset.v === '', 'picker opens on the first entry');
  const key = (k) => document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
  key('ArrowDown'); key('ArrowDown');
  check(document.activeElement.dataset.v === '1', 'arrow keys move through the entries');
  check(document.activeElement.querySelector('.tName').textContent === 'Quarterly "report" & <notes>', 'task title escaped');
  key('Escape');
  check(!vis('taskList') && document.activeElement.id === 'taskPick', 'Escape closes the picker');
  $('taskPick').click();
  document.querySelector('#brkBox button').focus();
  check(!vis('taskList'), 'the picker closes when the focus leaves it');

  // Menu, the inline handler of the context switch, and the settings.
  $('menuBtn').focus();
  $('menuBtn').click();
  await sleep(20);
  check(vis('menu') && $('m-ver').textContent === 'Version 1.0.1' && vis('ctxBox'), 'menu with context box');
  // Modal: the page behind is inert, Tab from the last control comes round to the first.
  $('toggleBtn').focus();
  check($('menu').contains(document.activeElement) && $('runView').inert && $('topBar').inert, 'the page behind the menu is inert');
  $('miReport').focus();
  key('Tab');
  check(document.activeElement.id === 'menuX', 'Tab stays inside the menu');
  $('ctxSelf').click();
  await sleep(20);
  check(window.__dialogs.length === 1 && window.__dialogs[0].startsWith('Track this time just for you?'), 'inline click handler asks first');
  check(calls('set_track_context').length === 0, 'no switch after No');
  $('miSettings').click();
  await until(() => vis('settings'), 'settings open');
  const locked = document.querySelectorAll('#prefBox .sRow')[3];
  check(locked.classList.contains('dis') && locked.querySelector('button').disabled, 'locked row');
  document.querySelector('#prefBox .sRow button').click();
  check(JSON.stringify(calls('set_pref')[0][1]) === '{"a":{"k":"startup","v":false}}', 'switch saved');
  check($('teamBox').textContent.includes('Every 9 min'), 'company rows');
  key('Escape');
  check(!vis('settings') && document.activeElement.id === 'menuBtn' && !$('runView').inert, 'Escape closes the settings, focus back on the menu button');

  // Long and right-to-left server texts, and colour emoji, in this engine's layout.
  const LONG = 'Extended lunch with the whole product team at the riverside place';
  window.__emit('status', { ...status, name: 'أحمد عبد الله', breaks: { enabled: true, breakMin: 0, active: null,
    types: { lunch: { label: LONG, minutes: 30, perDay: 1, used: 0, can: true }, tea: { label: 'Tea', minutes: 10, perDay: 1, used: 0, can: true } } } });
  await sleep(20);
  check(getComputedStyle($('m-name')).direction === 'rtl', 'right-to-left name in its own direction');
  const r = (el) => el.getBoundingClientRect(), name = document.querySelector('.bBtn b');
  check(r(name).height <= 2 * parseFloat(getComputedStyle(name).lineHeight) + 1 && r(name).right <= r(name.closest('.bBtn')).right && name.title === LONG, 'long break label: two lines in its button');
  window.__emit('status', { ...status, breaks: { enabled: true, breakMin: 0, active: { id: 2, type: 'lunch', label: LONG, startStr: '1:00 PM', planned: 30, remainSec: 600, over: 0 }, types: {} } });
  await sleep(20);
  check(r($('pill')).right <= r($('shieldChip')).left && r($('shieldChip')).top < r($('pill')).bottom, 'long break chip ends before the privacy chip, on one line');
  const canvas = document.createElement('canvas'), g = canvas.getContext('2d');
  canvas.width = 40; canvas.height = 40;
  g.font = '24px ' + getComputedStyle(document.body).fontFamily;
  g.textBaseline = 'top';
  g.fillText('🚀', 4, 4);
  const px = g.getImageData(0, 0, 40, 40).data;
  let coloured = 0;
  for (let i = 0; i < px.length; i += 4) if (px[i + 3] > 200 && Math.max(px[i], px[i + 1], px[i + 2]) - Math.min(px[i], px[i + 1], px[i + 2]) > 60) coloured++;
  check(coloured > 20, 'emoji drawn in colour (' + coloured + ' coloured pixels)');

  // Start that needs a task, then sign out and the browser sign-in.
  window.__emit('status', { ...status, running: false, breaks: null });
  $('toggleBtn').click();
  await until(() => $('taskModeTag').textContent === 'pick a task to start', 'needTask answer');
  check($('taskPick').classList.contains('bad') && $('toggleLbl').textContent === 'Resume tracking', 'needTask look');
  document.body.click();
  window.__emit('loggedout', null);
  check(vis('loginView') && !vis('runView') && !vis('menuBtn'), 'sign-in view after loggedout');
  $('webBtn').click();
  await until(() => vis('waitBox'), 'wait box');
  check(Array.from($('wcode').children).map((c) => c.textContent || '|').join('') === 'ab12|CD34', 'code boxes');
  window.__emit('link', { status: 'expired' });
  check($('err').textContent === 'The sign-in code expired. Try again.' && vis('webBtn'), 'expired link');

  // The http avatar is the one expected policy violation.
  const problems = window.__problems.filter((p) => !/avatars\.invalid/.test(p));
  return JSON.stringify({ fails, problems });
})()
"""


def main():
    server = socketserver.TCPServer(('127.0.0.1', 0), functools.partial(Handler, directory=UI))
    threading.Thread(target=server.serve_forever, daemon=True).start()

    content = WebKit2.UserContentManager()
    content.add_script(WebKit2.UserScript.new(
        DOUBLE + 'window.__dialogs = [];', WebKit2.UserContentInjectedFrames.TOP_FRAME,
        WebKit2.UserScriptInjectionTime.START, None, None))
    view = WebKit2.WebView.new_with_user_content_manager(content)
    window = Gtk.OffscreenWindow()
    window.set_default_size(480, 868)
    window.add(view)
    window.show_all()
    outcome = {'result': None}

    def on_dialog(_view, dialog):
        # Answer confirm() with No; record the text so the page can check it.
        text = dialog.get_message()
        view.evaluate_javascript(f'window.__dialogs.push({json.dumps(text)})', -1, None, None, None, None, None)
        if dialog.get_dialog_type() == WebKit2.ScriptDialogType.CONFIRM:
            dialog.confirm_set_confirmed(False)
        return True

    def on_result(obj, res):
        try:
            outcome['result'] = json.loads(view.call_async_javascript_function_finish(res).to_string())
        except GLib.Error as e:
            outcome['result'] = {'fails': [f'driver failed: {e.message}'], 'problems': []}
        Gtk.main_quit()

    def on_load(_view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            view.call_async_javascript_function(
                'return await ' + DRIVER, -1, None, None, None, None, on_result)

    view.connect('script-dialog', on_dialog)
    view.connect('load-changed', on_load)
    view.load_uri(f'http://127.0.0.1:{server.server_address[1]}/index.html')
    GLib.timeout_add_seconds(60, Gtk.main_quit)
    Gtk.main()
    server.shutdown()

    result = outcome['result'] or {'fails': ['timed out after 60 s'], 'problems': []}
    for line in result['fails'] + result['problems']:
        print('not ok:', line)
    if result['fails'] or result['problems']:
        return 1
    print(f'ok: the page works in WebKitGTK {WebKit2.get_major_version()}.{WebKit2.get_minor_version()}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
