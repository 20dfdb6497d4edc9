// The task picker under "Working on".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openSignedIn } from './harness.mjs';

useBrowser();

const T = (id, title, colour = 'green', due = '—') => ({ id, title, colour, due });

async function listOf(p) {
  return p.page.evaluate(() => Array.from(document.getElementById('taskList').children).map((e) => {
    if (e.classList.contains('sep')) return '---';
    const meta = e.querySelector('.meta');
    return (e.getAttribute('aria-selected') === 'true' ? '* ' : '') + e.querySelector('.tName').textContent + (meta && meta.textContent ? ' | ' + meta.textContent : '');
  }));
}
async function loaded(p, n = 1) {
  await p.waitCall('get_tasks', n);
  await p.until(() => p.page.evaluate((k) => window.TASKS && document.getElementById('taskSel').options.length > 0, n), 'picker painted');
}

test('choices, separators and the mode tag', async (t) => {
  const cases = [
    {
      name: 'optional, nothing chosen',
      answer: { mode: 'optional', current: null, tasks: [T(1, 'Write report'), T(2, 'Review')] },
      list: ['* No task | Time is not logged against a task', '---', 'Write report', 'Review'],
      cur: 'No task', tag: ['optional', false, '2 open tasks — picking one logs your time against it'],
    },
    {
      name: 'optional, admin work chosen',
      answer: { mode: 'optional', current: 0, tasks: [T(1, 'Write report')] },
      list: ['No task | Time is not logged against a task', '* Admin / other work | Emails, meetings, internal work', '---', 'Write report'],
      cur: 'Admin / other work | Emails, meetings, internal work', tag: ['optional', false, '1 open task — picking one logs your time against it'],
    },
    {
      name: 'required, no tasks',
      answer: { mode: 'required', current: null, tasks: [] },
      list: ['* Choose a task…', 'Admin / other work | Emails, meetings, internal work'],
      cur: 'Choose a task…', tag: ['required', true, 'Your company asks you to pick a task before you start'],
    },
    {
      name: 'required, a task chosen',
      answer: { mode: 'required', current: 2, tasks: [T(1, 'A <b>bold</b> & "quoted" task'), T(2, 'Review', 'yellow', '2026-03-05')] },
      list: ['Choose a task…', 'Admin / other work | Emails, meetings, internal work', '---', 'A <b>bold</b> & "quoted" task', '* Review | Due soonDue Mar 5'],
      cur: 'Review | Due soonDue Mar 5', tag: ['required', true, 'Your company asks you to pick a task before you start'],
    },
    {
      name: 'optional, current task not in the list',
      answer: { mode: 'optional', current: 99, tasks: [] },
      list: ['* No task | Time is not logged against a task'],
      cur: 'No task', tag: ['optional', false, 'No open tasks assigned to you'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t2) => {
      const p = await openSignedIn(t2, { handlers: { get_tasks: () => c.answer } });
      await loaded(p);
      assert.deepEqual(await listOf(p), c.list);
      const cur = await p.page.evaluate(() => {
        const m = document.querySelector('#taskCur .meta');
        return document.querySelector('#taskCur .tName').textContent + (m && m.textContent ? ' | ' + m.textContent : '');
      });
      assert.equal(cur, c.cur);
      assert.equal(await p.page.getAttribute('#taskPick', 'title'), c.cur.split(' | ')[0]);
      const tag = await p.page.evaluate(() => { const e = document.getElementById('taskModeTag'); return [e.textContent, e.classList.contains('req'), e.title]; });
      assert.deepEqual(tag, c.tag);
    });
  }
});

test('task meta: dots, tags and due dates', async (t) => {
  const p = await openSignedIn(t, {
    handlers: {
      get_tasks: () => ({
        mode: 'optional', current: null, tasks: [
          T(1, 'Red', 'red', '2026-03-05 10:00'), T(2, 'Yellow', 'yellow', '—'), T(3, 'Blue', 'blue', 'next week'),
          T(4, 'Green', 'green', undefined), T(5, 'Odd', 'green', '<soon>'),
        ],
      }),
    },
  });
  await loaded(p);
  const metas = await p.page.evaluate(() => Array.from(document.querySelectorAll('#taskList .opt')).slice(1).map((o) => {
    const d = o.querySelector('.meta .d');
    return [d.className, o.querySelector('.meta').textContent];
  }));
  assert.deepEqual(metas, [
    ['d red', 'OverdueDue Mar 5'], ['d amber', 'Due soon'], ['d', 'Due next week'], ['d', ''], ['d', 'Due <soon>'],
  ]);
  assert.equal(await p.page.locator('#taskList .meta b, #taskList .meta soon').count(), 0, 'task text is escaped');
});

test('opening, keyboard and closing', async (t) => {
  const p = await openSignedIn(t, { handlers: { get_tasks: () => ({ mode: 'optional', current: 2, tasks: [T(1, 'One'), T(2, 'Two'), T(3, 'Three')] }) } });
  await loaded(p);
  const focused = () => p.page.evaluate(() => (document.activeElement.dataset ? document.activeElement.dataset.v ?? document.activeElement.id : null));
  await p.page.click('#taskPick');
  assert.equal(await p.visible('#taskList'), true);
  assert.equal(await p.page.getAttribute('#taskPick', 'aria-expanded'), 'true');
  assert.equal(await focused(), '2', 'focus on the chosen entry');
  const keys = [['ArrowDown', '3'], ['ArrowDown', '3'], ['ArrowUp', '2'], ['ArrowUp', '1'], ['ArrowUp', ''], ['ArrowUp', '']];
  for (const [key, want] of keys) {
    await p.page.keyboard.press(key);
    assert.equal(await focused(), want, key);
  }
  const scrollTop = await p.page.evaluate(() => document.body.scrollTop);
  await p.page.keyboard.press('Escape');
  assert.equal(await p.visible('#taskList'), false);
  assert.equal(await focused(), 'taskPick');
  assert.equal(await p.page.evaluate(() => document.body.scrollTop), scrollTop, 'arrow keys do not scroll the page');

  // With the button focused, Down goes to the first entry.
  await p.page.keyboard.press('Enter');
  await p.page.focus('#taskPick');
  await p.page.keyboard.press('ArrowDown');
  assert.equal(await focused(), '');

  // A click outside closes it; a click on the button toggles it.
  await p.page.click('#s-timer');
  assert.equal(await p.visible('#taskList'), false);
  await p.page.click('#taskPick');
  await p.page.click('#taskPick');
  assert.equal(await p.visible('#taskList'), false);
  assert.equal(await p.page.getAttribute('#taskPick', 'aria-expanded'), 'false');
  assert.equal(await p.page.locator('#taskSel').evaluate((e) => getComputedStyle(e).display), 'none');
});

test('choosing sends the task and reloads the list', async (t) => {
  let current = null;
  const p = await openSignedIn(t, {
    handlers: {
      get_tasks: () => ({ mode: 'optional', current, tasks: [T(7, 'Seven'), T(8, 'Eight')] }),
      set_task: (id) => { if (id === 8) return { ok: false, error: 'Task is closed' }; current = id; return { ok: true, current: id }; },
    },
  });
  await loaded(p);
  await p.page.click('#taskPick');
  await p.page.click('#taskList .opt[data-v="7"]');
  assert.equal(await p.visible('#taskList'), false);
  assert.equal(await p.text('#taskCur .tName'), 'Seven');
  await p.waitCall('get_tasks', 2);
  assert.deepEqual(p.argsOf('set_task'), [7]);

  // The same entry again sends nothing.
  await p.page.click('#taskPick');
  await p.page.click('#taskList .opt[data-v="7"]');
  assert.equal(p.callsOf('set_task').length, 1);

  // A refusal is shown in an alert, and the list reloads to the truth.
  await p.page.click('#taskPick');
  await p.page.keyboard.press('ArrowDown');
  await p.page.keyboard.press('Enter');
  await p.waitCall('get_tasks', 3);
  assert.deepEqual(p.argsOf('set_task'), [7, 8]);
  assert.deepEqual(p.dialogs, [{ type: 'alert', message: 'Task is closed' }]);
  await p.until(async () => (await p.text('#taskCur .tName')) === 'Seven', 'back to the current task');

  // "No task" sends null; a refusal without text uses the default.
  p.handlers.set_task = () => ({ ok: false });
  await p.page.click('#taskPick');
  await p.page.click('#taskList .opt[data-v=""]');
  await p.waitCall('get_tasks', 4);
  assert.deepEqual(p.argsOf('set_task').slice(-1), [null]);
  assert.equal(p.dialogs[1].message, 'Could not set the task');
});

test('the list reloads every two minutes while the main view shows', async (t) => {
  const p = await openSignedIn(t, { time: new Date('2026-12-11T09:00:00') });
  await loaded(p);
  await p.page.clock.runFor(120000);
  await p.waitCall('get_tasks', 2);
  await p.emit('loggedout', null);
  await p.page.clock.runFor(240000);
  assert.equal(p.callsOf('get_tasks').length, 2);
});

test('a failing task load keeps the picker', async (t) => {
  const p = await openSignedIn(t, { handlers: { get_tasks: () => ({ mode: 'optional', current: 1, tasks: [T(1, 'Kept')] }) } });
  await loaded(p);
  for (const fail of [() => { throw new Error('x'); }, () => null]) {
    p.handlers.get_tasks = fail;
    await p.page.evaluate(() => loadTasks());
    assert.equal(await p.text('#taskCur .tName'), 'Kept');
  }
});
