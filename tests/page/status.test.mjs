// The main view: the status painter and the start button.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openSignedIn, status, deferred } from './harness.mjs';

useBrowser();

const LUNCH = { id: 9, type: 'lunch', label: 'Lunch', startStr: '12:30', planned: 30, remainSec: 600, over: 0 };
const breaks = (active) => ({ enabled: true, active, types: { lunch: { label: 'Lunch', minutes: 30, can: !active }, tea: { label: 'Tea', minutes: 10, can: !active } }, breakMin: 0 });

async function look(p) {
  return p.page.evaluate(() => ({
    chip: document.getElementById('pill').className.replace('chip ', '') + ':' + document.getElementById('pill').textContent,
    line: document.getElementById('s-status').textContent,
    btn: document.getElementById('toggleLbl').textContent,
    btnClass: document.getElementById('toggleBtn').className,
    aria: document.getElementById('toggleBtn').getAttribute('aria-label'),
    hero: ['amber', 'off'].filter((c) => document.getElementById('hero').classList.contains(c)).join(','),
  }));
}

test('status chip, status line and button follow the payload', async (t) => {
  const cases = [
    [{}, 'grey:Not started', 'Nothing is recorded until you press Start.', 'Start tracking', 'off'],
    [{ ready: false }, 'grey:Paused', 'Nothing is being recorded', 'Resume tracking', 'off'],
    [{ ready: false, autoPaused: true }, 'amber:Auto-paused', 'No activity for 5 min. Move the mouse or press Resume.', 'Resume tracking', 'amber'],
    [{ ready: false, autoPaused: true, autoPauseMin: 0 }, 'amber:Auto-paused', 'No activity for 5 min. Move the mouse or press Resume.', 'Resume tracking', 'amber'],
    [{ ready: false, autoPaused: true, autoPauseMin: 12 }, 'amber:Auto-paused', 'No activity for 12 min. Move the mouse or press Resume.', 'Resume tracking', 'amber'],
    [{ running: true }, 'green:Tracking', 'Recording your time and screenshots', 'Pause', ''],
    [{ running: true, nextShotIn: 20 }, 'green:Tracking', 'Next screenshot in about 1 min', 'Pause', ''],
    [{ running: true, nextShotIn: 150 }, 'green:Tracking', 'Next screenshot in about 3 min', 'Pause', ''],
    [{ running: true, nextShotIn: 0 }, 'green:Tracking', 'Next screenshot in about 1 min', 'Pause', ''],
    [{ running: true, online: false, nextShotIn: 150 }, 'green:Tracking offline', 'Saving on this computer until you are back online', 'Pause', ''],
    [{ running: true, maint: true }, 'green:Tracking offline', 'Saving on this computer until you are back online', 'Pause', ''],
    [{ running: true, aiWaiting: true, aiWaitMin: 0 }, 'green:Tracking', 'Waiting for AI · the timer keeps running for up to 20 min', 'Pause', ''],
    [{ running: true, aiWaiting: true, aiWaitMin: 30, online: false }, 'green:Tracking offline', 'Waiting for AI · the timer keeps running for up to 30 min', 'Pause', ''],
    [{ running: true, breaks: breaks(LUNCH) }, 'iris:On lunch', 'The clock keeps running. Screenshots are off.', 'Pause', ''],
    [{ breaks: breaks({ ...LUNCH, label: '' }) }, 'iris:On break', 'The clock keeps running. Screenshots are off.', 'Start tracking', 'off'],
    [{ breaks: breaks({ ...LUNCH, label: '<b>Long</b> LUNCH' }) }, 'iris:On <b>long</b> lunch', 'The clock keeps running. Screenshots are off.', 'Start tracking', 'off'],
  ];
  for (const [over, chip, line, btn, hero] of cases) {
    await t.test(JSON.stringify(over), async (t2) => {
      const p = await openSignedIn(t2);
      await p.emit('status', status(over));
      const got = await look(p);
      assert.deepEqual(got, { chip, line, btn, btnClass: btn === 'Pause' ? 'btn white' : 'btn dark', aria: btn, hero });
      assert.equal(await p.page.locator('#pill i.dot').count(), 1);
    });
  }
});

test('the first start after opening turns "Start tracking" into "Resume tracking" for good', async (t) => {
  const p = await openSignedIn(t);
  await p.emit('status', status({ running: true }));
  await p.emit('status', status({ running: false, ready: true }));
  assert.equal((await look(p)).btn, 'Resume tracking');
  assert.equal((await look(p)).chip, 'grey:Paused');
});

test('worked time drops one leading zero of the hours', async (t) => {
  const p = await openSignedIn(t);
  for (const [worked, shown] of [['09h 07m', '9h 07m'], ['10h 00m', '10h 00m'], ['00h 00m', '0h 00m'], ['123h 05m', '123h 05m'], [undefined, '0h 00m']]) {
    await p.emit('status', status({ worked }));
    assert.equal(await p.text('#s-timer'), shown, String(worked));
  }
});

test('offline box', async (t) => {
  const cases = [
    [{}, null],
    [{ online: false }, ['amber', 'You’re offline. Time and screenshots are still saved.']],
    [{ online: false, queued: 1 }, ['amber', 'You’re offline. Time and screenshots are still saved. 1 item upload when you’re back.']],
    [{ online: false, queued: 4 }, ['amber', 'You’re offline. Time and screenshots are still saved. 4 items upload when you’re back.']],
    [{ maint: true, online: false, queued: 2 }, ['amber', 'Pellomatic is under maintenance. Keep working: time and screenshots are saved here and upload by themselves when it is back. 2 saved.']],
    [{ maint: true }, ['amber', 'Pellomatic is under maintenance. Keep working: time and screenshots are saved here and upload by themselves when it is back.']],
    [{ queued: 3 }, ['sync', 'Back online. Uploading 3 saved items…']],
    [{ queued: 1 }, ['sync', 'Back online. Uploading 1 saved item…']],
    [{ queued: '5' }, null],
  ];
  const p = await openSignedIn(t);
  for (const [over, want] of cases) {
    await p.emit('status', status(over));
    const got = await p.page.evaluate(() => {
      const b = document.getElementById('offBox');
      return b.classList.contains('hide') ? null : [b.classList.contains('sync') ? 'sync' : 'amber', document.getElementById('offTxt').textContent];
    });
    assert.deepEqual(got, want, JSON.stringify(over));
    if (want) assert.equal(await p.page.locator('#offTxt b').count(), 1);
  }
});

test('the box asking to turn on the GNOME extension shows only while apps are tracked and the desktop hides them', async (t) => {
  const cases = [
    [{}, false],
    [{ windowNeedsExtension: true }, true],
    [{ windowNeedsExtension: true, appTracking: false }, false],
    [{ windowNeedsExtension: 'yes' }, false],
  ];
  const p = await openSignedIn(t);
  for (const [over, want] of cases) {
    await p.emit('status', status(over));
    assert.equal(await p.page.evaluate(() => !document.getElementById('extBox').classList.contains('hide')), want, JSON.stringify(over));
  }
  assert.match(await p.page.locator('#extBox code').textContent(), /^gnome-extensions enable pellomatic-agent@pellomatic\.com$/);
});

test('update box appears with a version and opens the download', async (t) => {
  const p = await openSignedIn(t);
  await p.emit('status', status({ update: { version: '1.2.0', url: 'https://x' } }));
  assert.equal(await p.text('#updTitle'), 'Pellomatic 1.2.0 is available');
  await p.page.click('#updBox');
  await p.waitCall('open_update');
  for (const update of [null, {}, { url: 'https://x' }]) {
    await p.emit('status', status({ update }));
    assert.equal(await p.visible('#updBox'), false, JSON.stringify(update));
  }
});

test('recording, live and privacy chips', async (t) => {
  const cases = [
    [{ rec: null }, { rec: null, live: null }],
    [{ rec: { on: true, recording: false, paused: false, live: false } }, { rec: null, live: null }],
    [{ rec: { on: false, recording: true } }, { rec: null, live: null }],
    [{ rec: { on: true, recording: true, quality: 720, mode: 'continuous' } },
      { rec: ['Recording', false, 'Your company records the screen while the timer runs (720p). It stops on pause, breaks and privacy apps. No sound.'], live: null }],
    [{ rec: { on: true, recording: true, mode: 'clips' } },
      { rec: ['Recording', false, 'Your company records the screen while the timer runs (p, short clips). It stops on pause, breaks and privacy apps. No sound.'], live: null }],
    [{ rec: { on: true, paused: true, quality: 480 } },
      { rec: ['Recording paused', true, 'Paused — a privacy app is in front. Nothing is recorded until it is closed.'], live: null }],
    [{ rec: { on: false, live: true, viewers: [] } },
      { rec: null, live: 'Someone in your company is watching your screen live. Nothing is recorded or saved. It stops on pause, breaks and privacy apps.' }],
    [{ rec: { on: false, live: true, viewers: ['Grace', '<Bob>'] } },
      { rec: null, live: 'Grace, <Bob> is watching your screen live. Nothing is recorded or saved. It stops on pause, breaks and privacy apps.' }],
  ];
  const p = await openSignedIn(t);
  for (const [over, want] of cases) {
    await p.emit('status', status(over));
    const got = await p.page.evaluate(() => {
      const rec = document.getElementById('recChip'), live = document.getElementById('liveChip');
      return {
        rec: rec.classList.contains('hide') ? null : [rec.textContent, rec.classList.contains('pz'), rec.title],
        live: live.classList.contains('hide') ? null : live.title,
      };
    });
    assert.deepEqual(got, want, JSON.stringify(over));
  }
  const priv = () => p.page.evaluate(() => {
    const c = document.getElementById('shieldChip');
    return [c.classList.contains('warn'), c.textContent, c.title];
  });
  await p.emit('status', status({ detectOk: false }));
  assert.deepEqual(await priv(), [true, 'Privacy filter off', 'Pellomatic cannot read which window is in front, so screenshots are not being privacy-filtered right now.']);
  for (const detectOk of [null, true]) {
    await p.emit('status', status({ detectOk }));
    assert.deepEqual(await priv(), [false, 'Private apps blocked', 'Screenshots are blocked while WhatsApp, banking or password apps are in front.']);
  }
});

test('the chips\' dots blink while a chip shows, from a timer that stops with them', async (t) => {
  const p = await openSignedIn(t);
  const dims = () => p.page.evaluate(() =>
    ['recChip', 'liveChip'].map((id) => document.getElementById(id).classList.contains('dim')));
  await p.emit('status', status({ rec: { on: true, recording: true, live: true, viewers: [] } }));
  const seen = new Set();
  for (let i = 0; i < 12; i++) {
    const [rec, live] = await dims();
    assert.equal(rec, live, 'the two dots blink together');
    seen.add(rec);
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.deepEqual([...seen].sort(), [false, true]);
  const animated = await p.page.evaluate(() => document.getAnimations().length);
  assert.equal(animated, 0, 'no animation keeps the rendering running');
  await p.emit('status', status({ rec: { on: false } }));
  await new Promise((r) => setTimeout(r, 1000));
  assert.deepEqual(await dims(), [false, false]);
});

test('initials and the profile picture', async (t) => {
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');
  const p = await openSignedIn(t, {
    routes: {
      'https://avatars.test/**': (route) => (route.request().url().endsWith('ok.png')
        ? route.fulfill({ status: 200, contentType: 'image/png', body: png })
        : route.fulfill({ status: 404, body: '' })),
    },
    allow: [/status of 404/, /'http:\/\/avatars\.test\/ok\.png' violates the following Content Security Policy directive: "img-src/],
  });
  const faces = () => p.page.evaluate(() => ['m-av', 'menuBtn'].map((id) => {
    const e = document.getElementById(id), img = e.querySelector('img');
    return img ? 'img:' + img.getAttribute('src') : e.textContent;
  }));
  for (const [name, ini] of [['ada  byron lovelace', 'AB'], ['  grace ', 'G'], ['', '?'], [undefined, '?'], ['Émile zola', 'ÉZ']]) {
    await p.emit('status', status({ name }));
    assert.deepEqual(await faces(), [ini, ini], String(name));
  }
  await p.emit('status', status({ name: 'Ada Lovelace', avatar: 'https://avatars.test/ok.png' }));
  await p.until(async () => (await faces())[0] === 'img:https://avatars.test/ok.png', 'picture');
  assert.deepEqual(await faces(), ['img:https://avatars.test/ok.png', 'img:https://avatars.test/ok.png']);
  assert.equal(await p.page.locator('#menuBtn').getAttribute('aria-label'), 'Menu');
  // A picture that fails, and one on plain http (blocked by the policy), show the initials.
  for (const avatar of ['https://avatars.test/missing.png', 'http://avatars.test/ok.png']) {
    await p.emit('status', status({ name: 'Ada Lovelace', avatar }));
    await p.until(async () => (await faces()).every((f) => f === 'AL'), `initials for ${avatar}`);
  }
  await p.emit('status', status({ name: 'Ada Lovelace', avatar: 'https://avatars.test/ok.png' }));
  await p.until(async () => (await faces())[1].startsWith('img:'), 'picture again');
  await p.emit('status', status({ name: 'Ada Lovelace', avatar: '' }));
  assert.deepEqual(await faces(), ['AL', 'AL']);
});

test('menu rows are written on every payload', async (t) => {
  const p = await openSignedIn(t);
  const rows = () => p.page.evaluate(() => ['m-name', 'm-company', 's-shots', 's-last', 's-next', 's-mon', 's-mstatus'].map((id) => document.getElementById(id).textContent));
  await p.emit('status', status({ running: true, name: 'Ada', company: 'Acme <Ltd>', shots: 4, lastShot: '10:42 AM', nextShotIn: 150, monitors: 'all' }));
  assert.deepEqual(await rows(), ['Ada', 'Acme <Ltd>', '4', '10:42 AM', 'in about 3 min', 'All screens', 'Tracking']);
  await p.emit('status', status({ running: false, nextShotIn: 150, name: '', company: '', lastShot: '', autoPaused: true }));
  assert.deepEqual(await rows(), ['—', '—', '0', '—', '—', 'Main screen', 'Auto-paused']);
  await p.emit('status', status({ breaks: breaks(LUNCH) }));
  assert.equal((await rows())[6], 'On lunch');
  await p.emit('status', status({ breaks: null }));
  assert.equal((await rows())[6], 'Paused');
});

test('a repeated payload changes nothing on the page', async (t) => {
  const p = await openSignedIn(t);
  const s = status({ running: true, worked: '02h 10m', nextShotIn: 300, queued: 2, rec: { on: true, recording: true, quality: 720, live: true, viewers: ['Grace'] }, update: { version: '1.1.0' } });
  await p.emit('status', s);
  await p.page.waitForTimeout(100);
  await p.page.evaluate(() => {
    window.mutations = [];
    new MutationObserver((list) => list.forEach((m) => window.mutations.push(m.target.id || m.target.className || m.target.nodeName)))
      .observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await p.emit('status', s);
  await p.emit('status', s);
  await p.page.waitForTimeout(100);
  assert.deepEqual(await p.page.evaluate('window.mutations'), []);
});

test('start: optimistic paint, payloads ignored while the command runs', async (t) => {
  const d = deferred();
  const p = await openSignedIn(t, { handlers: { start: () => d.promise } });
  await p.page.click('#toggleBtn');
  await p.waitCall('start');
  assert.deepEqual(await look(p), { chip: 'green:Tracking', line: 'Recording your time and screenshots', btn: 'Pause', btnClass: 'btn white', aria: 'Pause', hero: '' });
  await p.emit('status', status({ running: false, worked: '05h 00m' }));
  assert.equal((await look(p)).btn, 'Pause');
  assert.equal(await p.text('#s-timer'), '0h 00m');
  await p.page.click('#toggleBtn');
  assert.equal(p.callsOf('start').length + p.callsOf('stop').length, 1, 'a second click is ignored');
  d.resolve(true);
  await p.until(() => p.page.evaluate(() => !toggleBusy), 'command done');
  await p.emit('status', status({ running: true, ready: false, worked: '05h 00m' }));
  assert.equal(await p.text('#s-timer'), '5h 00m');
});

test('start answering needTask opens the picker and asks for a task', async (t) => {
  const p = await openSignedIn(t, {
    handlers: {
      start: () => ({ needTask: true }),
      get_tasks: () => ({ mode: 'required', current: null, tasks: [{ id: 3, title: 'Write report', colour: 'green', due: '—' }] }),
    },
  });
  await p.waitCall('get_tasks');
  await p.until(async () => (await p.text('#taskModeTag')) === 'required', 'tasks loaded');
  await p.page.click('#toggleBtn');
  await p.until(async () => p.visible('#taskList'), 'picker open');
  assert.deepEqual(await look(p), { chip: 'grey:Paused', line: 'Nothing is being recorded', btn: 'Resume tracking', btnClass: 'btn dark', aria: 'Resume tracking', hero: 'off' });
  assert.equal(await p.page.locator('#taskPick').evaluate((e) => e.classList.contains('bad')), true);
  assert.equal(await p.text('#taskModeTag'), 'pick a task to start');
  assert.equal(await p.page.locator('#taskModeTag').evaluate((e) => e.classList.contains('req')), true);
  assert.equal(await p.page.evaluate(() => document.activeElement.dataset.v), '');
  // The next load puts the tag back.
  await p.page.evaluate(() => loadTasks());
  assert.equal(await p.text('#taskModeTag'), 'required');
});

test('start answering needCheckin asks before opening the check-in', async (t) => {
  for (const yes of [false, true]) {
    await t.test(yes ? 'yes' : 'no', async (t2) => {
      const p = await openSignedIn(t2, { handlers: { start: () => ({ needCheckin: true, url: 'https://x/app#mycheckin' }) } });
      p.answerDialogs(yes);
      await p.page.click('#toggleBtn');
      await p.until(() => p.page.evaluate(() => !toggleBusy), 'click done');
      assert.deepEqual(p.dialogs, [{ type: 'confirm', message: 'Your company asks for today’s check-in before you start.\n\nOpen the check-in now? (Three quick questions — then press Start again.)' }]);
      assert.equal(p.callsOf('open_checkin').length, yes ? 1 : 0);
      assert.equal((await look(p)).btn, 'Resume tracking');
    });
  }
});

test('a failing start or stop puts the button back', async (t) => {
  const p = await openSignedIn(t, { handlers: { start: () => { throw new Error('x'); }, stop: () => { throw new Error('x'); } } });
  await p.page.click('#toggleBtn');
  await p.until(() => p.page.evaluate(() => !toggleBusy), 'start done');
  assert.equal((await look(p)).chip, 'grey:Paused');
  assert.equal((await look(p)).btn, 'Resume tracking');
  await p.emit('status', status({ running: true, ready: false }));
  await p.page.click('#toggleBtn');
  await p.until(() => p.page.evaluate(() => !toggleBusy), 'stop done');
  assert.equal((await look(p)).btn, 'Pause');
  assert.equal(await p.visible('#stopNoteBox'), false);
});

test('pause opens the note box: Save, Enter, Escape and an empty note', async (t) => {
  const p = await openSignedIn(t);
  await p.emit('status', status({ running: true, ready: false }));
  const pause = async () => {
    await p.page.click('#toggleBtn');
    await p.page.locator('#stopNoteBox').waitFor({ state: 'visible' });
    await p.emit('status', status({ running: true, ready: false }));
  };
  await pause();
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'stopNote');
  assert.equal(await p.page.getAttribute('#stopNote', 'maxlength'), '300');
  await p.page.fill('#stopNote', '  Fixed the build  ');
  await p.page.click('#stopNoteBtn');
  await p.page.locator('#stopNoteBox').waitFor({ state: 'hidden' });
  assert.deepEqual(p.argsOf('stop_note'), ['Fixed the build']);

  await pause();
  assert.equal(await p.page.inputValue('#stopNote'), '', 'the box opens empty');
  await p.page.fill('#stopNote', 'Reviewed PRs');
  await p.page.press('#stopNote', 'Enter');
  await p.page.locator('#stopNoteBox').waitFor({ state: 'hidden' });
  assert.deepEqual(p.argsOf('stop_note'), ['Fixed the build', 'Reviewed PRs']);

  await pause();
  await p.page.fill('#stopNote', 'never mind');
  await p.page.press('#stopNote', 'Escape');
  assert.equal(await p.visible('#stopNoteBox'), false);

  await pause();
  await p.page.fill('#stopNote', '   ');
  await p.page.click('#stopNoteBtn');
  await p.page.locator('#stopNoteBox').waitFor({ state: 'hidden' });
  assert.equal(p.callsOf('stop_note').length, 2, 'blank notes are not sent');

  // A later start does not hide an open box.
  await pause();
  await p.emit('status', status({ running: false, ready: false }));
  await p.page.click('#toggleBtn');
  await p.waitCall('start');
  assert.equal(await p.visible('#stopNoteBox'), true);
});
