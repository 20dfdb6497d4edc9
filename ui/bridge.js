// The page's one road to the native side. Every member invokes one named
// command (always with an argument object {"a": value}) or subscribes to one
// of the events "status", "link" and "loggedout". Loaded before the page's
// inline script, which uses window.wl at its top level.
(function () {
  'use strict';
  var PM = window.__PM__;

  // Commands always get "a"; undefined becomes null, while null, false, 0
  // and "" pass through unchanged.
  function inv(cmd, a) {
    return PM.invoke(cmd, { a: a === undefined ? null : a });
  }

  // Subscriptions are never removed, so the listen promise is dropped.
  function on(ev, cb) {
    PM.listen(ev, function (payload) { cb(payload); });
  }

  window.wl = {
    login: function (d) { return inv('login', d); },
    restoreSession: function () { return inv('restore_session', null); },
    linkStart: function (o) { return inv('link_start', o || {}); },
    linkCancel: function () { return inv('link_cancel', null); },
    openSignup: function () { return inv('open_signup', null); },
    onLink: function (cb) { on('link', cb); },
    start: function () { return inv('start', null); },
    stop: function () { return inv('stop', null); },
    logout: function () { return inv('logout', null); },
    getPrefs: function () { return inv('get_prefs', null); },
    defaultServer: function () { return inv('default_server', null); },
    discoverServer: function (p) { return inv('discover_server', p); },
    setPref: function (k, v) { return inv('set_pref', { k: k, v: v }); },
    getTeam: function () { return inv('get_team', null); },
    setTrackContext: function (mode) { return inv('set_track_context', mode); },
    getPerms: function () { return inv('get_perms', null); },
    getBreaks: function () { return inv('get_breaks', null); },
    startBreak: function (type) { return inv('start_break', type); },
    endBreak: function () { return inv('end_break', null); },
    getSummary: function () { return inv('get_summary', null); },
    getTasks: function () { return inv('get_tasks', null); },
    setTask: function (id) { return inv('set_task', id); },
    stopNote: function (text) { return inv('stop_note', text); },
    openCheckin: function () { return inv('open_checkin', null); },
    openDashboard: function () { return inv('open_dashboard', null); },
    hideToTray: function () { return inv('hide_to_tray', null); },
    platform: 'linux',
    openUpdate: function () { return inv('open_update', null); },
    visitWebsite: function () { return inv('visit_website', null); },
    reportError: function () { return inv('report_error', null); },
    onStatus: function (cb) { on('status', cb); },
    onLoggedOut: function (cb) { on('loggedout', function () { cb(); }); }
  };

  // Links never navigate the window: web and mail addresses go to the
  // person's browser or mail program. Capture phase, so this runs before the
  // page's own handlers, which still receive the click.
  var EXTERNAL = /^(https?|mailto):/i;
  document.addEventListener('click', function (e) {
    var t = e.target;
    if (t && t.nodeType !== 1) t = t.parentElement;
    var link = t && t.closest ? t.closest('a[href]') : null;
    if (!link) return;
    var href = link.getAttribute('href') || '';
    if (!EXTERNAL.test(href)) return;
    e.preventDefault();
    inv('open_url', href).catch(function () {});
  }, true);
})();
