// Screenshots of the main screens for a person to look at (not part of the
// test run): node --test screens.mjs, pictures in /tmp/ui-shots/.
import { test } from 'node:test';
import fs from 'node:fs';
import { useBrowser, openPage, openSignedIn, status } from './harness.mjs';

useBrowser();
const OUT = '/tmp/ui-shots';
fs.mkdirSync(OUT, { recursive: true });

const SIZES = [[480, 868], [380, 560]];
// Long, right-to-left and emoji server texts, at both sizes and at scale 2.
const LONG_SIZES = [[480, 868, 1], [380, 560, 1], [480, 868, 2], [380, 560, 2]];
// Lets transitions and the sheet animations finish (they run on real time).
async function shot(page, opts) {
  await page.waitForTimeout(450);
  await page.screenshot(opts);
}
const hours = Array.from({ length: 24 }, (_, h) => (h >= 9 && h < 12 ? { p: 40 + h, n: 5, i: 6 } : h === 12 ? { b: 35, p: 20 } : h === 13 ? { p: 30, w: 18 } : {}));
const days = [
  ['2026-12-05', 0], ['2026-12-06', 0], ['2026-12-07', 455], ['2026-12-08', 402], ['2026-12-09', 510], ['2026-12-10', 380], ['2026-12-11', 245],
].map(([date, tracked]) => ({ date, tracked, activity: 68 }));
const summary = { days, week: 1992, today: { activity: 68, hours24: hours, work: { from: '9:00', to: '17:30' }, aiWait: 18 } };
const tasks = {
  mode: 'optional', current: 12, tasks: [
    { id: 12, title: 'Quarterly report for the finance team', colour: 'yellow', due: '2026-12-14' },
    { id: 13, title: 'Customer onboarding call notes', colour: 'red', due: '2026-12-09' },
    { id: 14, title: 'Design review', colour: 'green', due: '—' },
  ],
};
const brk = (active) => ({
  enabled: true, active, breakMin: 0,
  types: { lunch: { label: 'Lunch', minutes: 30, perDay: 1, used: 0, can: true }, tea: { label: 'Tea', minutes: 10, perDay: 3, used: 1, can: true } },
});
const handlers = {
  get_summary: () => summary, get_tasks: () => tasks, get_breaks: () => brk(null),
  get_team: () => ({ version: '1.0.1', company: 'Acme Studio', canTrackSelf: true, trackFor: 'company', screenshotInterval: 6, autoPause: 5, restrictedCount: 4 }),
  get_prefs: () => ({ startup: true, autoStart: false, shotNotif: true, primaryOnly: true, idleNotif: false, timerNotif: true, minimizeTray: true }),
  get_perms: () => ({ primaryOnly: false }),
};
const live = status({ running: true, ready: false, worked: '04h 05m', nextShotIn: 260, shots: 23, lastShot: '11:42 AM', company: 'Acme Studio', breaks: brk(null), detected: 'Visual Studio Code', site: 'github.com' });

for (const [w, h] of SIZES) {
  const name = (s) => `${OUT}/${w}x${h}-${s}.png`;
  test(`screens ${w}x${h}`, async (t) => {
    const opts = { viewport: { width: w, height: h }, time: new Date('2026-12-11T14:20:00') };
    const boot = await openPage(t, { ...opts, handlers: { default_server: () => new Promise(() => {}) } });
    await shot(boot.page, { path: name('boot') });
    const a = await openPage(t, { ...opts, handlers: { discover_server: () => ({ url: 'https://app.pellomatic.test', found: ['https://app.pellomatic.test'] }) } });
    await a.page.locator('#loginView').waitFor({ state: 'visible' });
    await shot(a.page, { path: name('signin') });
    a.handlers.link_start = () => ({ ok: true, code: 'KQ7M-2XPD' });
    await a.page.click('#webBtn');
    await a.page.locator('#waitBox').waitFor({ state: 'visible' });
    await shot(a.page, { path: name('signin-wait') });

    const p = await openSignedIn(t, { ...opts, handlers });
    await p.waitCall('get_tasks');
    await p.emit('status', live);
    await p.page.clock.runFor(1000);
    await shot(p.page, { path: name('tracking') });
    await p.emit('status', { ...live, running: false, paused: true, worked: '04h 05m', online: false, queued: 3, rec: { on: true, paused: true } });
    await p.page.clock.runFor(1000);
    await shot(p.page, { path: name('paused') });
    await p.emit('status', { ...live, rec: { on: true, recording: true, quality: 720, live: true, viewers: ['Grace'] }, update: { version: '1.1.0' } });
    await p.page.evaluate(() => document.body.scrollTo(0, 10000));
    await shot(p.page, { path: name('summary') });
    await p.page.evaluate(() => document.body.scrollTo(0, 0));
    await p.page.click('#taskPick');
    await shot(p.page, { path: name('tasks') });
    await p.page.keyboard.press('Escape');
    await p.page.click('#menuBtn');
    await p.page.clock.runFor(1000);
    await shot(p.page, { path: name('menu') });
    await p.page.click('#miSettings');
    await p.page.locator('#settings').waitFor({ state: 'visible' });
    await p.page.clock.runFor(1000);
    await shot(p.page, { path: name('settings') });
    await p.page.click('#setDone');
    p.handlers.start = () => ({ needTask: true });
    await p.emit('status', { ...live, running: false });
    await p.page.click('#toggleBtn');
    await shot(p.page, { path: name('need-task') });
    await p.page.keyboard.press('Escape');
    const b = brk({ id: 3, type: 'lunch', label: 'Lunch', startStr: '2:05 PM', planned: 30, remainSec: 900, over: 0 });
    await p.emit('status', { ...live, breaks: b });
    await p.page.clock.runFor(1000);
    await p.page.evaluate(() => document.getElementById('brkBox').scrollIntoView({ block: 'center' }));
    await shot(p.page, { path: name('break') });
  });
}

const LONG = 'Extended lunch with the whole product team at the riverside place';
const longTasks = {
  mode: 'optional', current: 21, tasks: [
    { id: 21, title: '🚀 Launch checklist for the spring release of the mobile app, all platforms', colour: 'yellow', due: '2026-12-14' },
    { id: 22, title: 'סקירת עיצוב עם הצוות', colour: 'red', due: '2026-12-09' },
    { id: 23, title: 'Bug bash 🐛🎉', colour: 'green', due: '—' },
    { id: 24, title: 'Write the notes', colour: 'green', due: '—' },
    { id: 25, title: 'Customer call ☎️', colour: 'green', due: '—' },
  ],
};
const longBrk = (active) => ({
  enabled: true, active, breakMin: 0,
  types: { lunch: { label: LONG, minutes: 30, perDay: 1, used: 0, can: true }, tea: { label: 'Tea', minutes: 10, perDay: 3, used: 3, can: false, why: 'You have taken every tea break of today (3 of 3); the next one is tomorrow' } },
});
for (const [w, h, scale] of LONG_SIZES) {
  const name = (s) => `${OUT}/${w}x${h}@${scale}-${s}.png`;
  test(`long texts ${w}x${h} at scale ${scale}`, async (t) => {
    const company = 'Internationale Gesellschaft für Zusammenarbeit und Entwicklung GmbH';
    const p = await openSignedIn(t, {
      viewport: { width: w, height: h }, scale, time: new Date('2026-12-11T14:20:00'),
      handlers: {
        ...handlers, get_tasks: () => longTasks, get_breaks: () => longBrk(null),
        get_team: () => ({ version: '1.0.1', company, canTrackSelf: true, trackFor: 'company', weeklyLimit: '40 hours, then only with a manager’s written approval' }),
      },
    });
    await p.waitCall('get_tasks');
    const on = longBrk({ id: 3, type: 'lunch', label: LONG, startStr: '2:05 PM', planned: 30, remainSec: 900, over: 0 });
    await p.emit('status', { ...live, company, name: 'أحمد عبد الله', breaks: on, detected: 'A very long application window title that goes on and on', site: 'a-very-long-subdomain.of-an-example-company-site.example.com' });
    await p.page.clock.runFor(1000);
    await shot(p.page, { path: name('break') });
    await p.emit('status', { ...live, company, breaks: longBrk(null) });
    await p.page.evaluate(() => document.getElementById('brkBox').scrollIntoView({ block: 'center' }));
    await shot(p.page, { path: name('break-buttons') });
    await p.page.evaluate(() => document.body.scrollTo(0, 0));
    await p.page.focus('#taskPick');
    await p.page.keyboard.press('Enter');
    await shot(p.page, { path: name('tasks') });
    await p.page.keyboard.press('Escape');
    await p.page.focus('#menuBtn');
    await p.page.keyboard.press('Enter');
    await p.page.clock.runFor(1000);
    await shot(p.page, { path: name('menu') });
    await p.page.click('#miSettings');
    await p.page.locator('#settings').waitFor({ state: 'visible' });
    await p.page.evaluate(() => document.querySelector('.sBody').scrollTo(0, 10000));
    await shot(p.page, { path: name('settings') });
  });
}
