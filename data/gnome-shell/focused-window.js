// The window in front, told to the Pellomatic Agent on the session bus: the shell lets ordinary
// programs ask nothing about its windows, so the agent reads them through this extension. It
// owns the name com.pellomatic.Agent.FocusedWindow while enabled and answers, at
// /com/pellomatic/Agent/FocusedWindow, Get with the focused window's title, application id and
// process id ('', '', 0 when no window has the focus), and signals Changed with the same when
// the focus or the focused window's title changes. Nothing else is read or told.

const BUS_NAME = 'com.pellomatic.Agent.FocusedWindow';
const OBJECT_PATH = '/com/pellomatic/Agent/FocusedWindow';
const INTERFACE_XML = `<node>
  <interface name="com.pellomatic.Agent.FocusedWindow">
    <method name="Get">
      <arg type="s" name="title" direction="out"/>
      <arg type="s" name="app_id" direction="out"/>
      <arg type="x" name="pid" direction="out"/>
    </method>
    <signal name="Changed">
      <arg type="s" name="title"/>
      <arg type="s" name="app_id"/>
      <arg type="x" name="pid"/>
    </signal>
  </interface>
</node>`;

class FocusedWindow {
    enable() {
        this._window = null;
        this._titleId = 0;
        this._object = Gio.DBusExportedObject.wrapJSObject(INTERFACE_XML, this);
        this._object.export(Gio.DBus.session, OBJECT_PATH);
        this._focusId = global.display.connect('notify::focus-window', () => this._follow());
        this._follow();
        // The name last: whoever sees it can ask at once.
        this._nameId = Gio.bus_own_name_on_connection(Gio.DBus.session, BUS_NAME,
            Gio.BusNameOwnerFlags.NONE, null, null);
    }

    disable() {
        Gio.bus_unown_name(this._nameId);
        global.display.disconnect(this._focusId);
        this._watch(null);
        this._object.unexport();
        this._object = null;
    }

    Get() {
        return this._describe();
    }

    _describe() {
        const window = this._window;
        if (!window)
            return ['', '', 0];
        // On Wayland the window's class is the application id its client set.
        const appId = window.get_wm_class() || window.get_gtk_application_id() || '';
        const pid = window.get_pid();
        return [window.get_title() || '', appId, pid > 0 ? pid : 0];
    }

    _watch(window) {
        if (this._window && this._titleId)
            this._window.disconnect(this._titleId);
        this._window = window;
        this._titleId = window ? window.connect('notify::title', () => this._changed()) : 0;
    }

    _follow() {
        this._watch(global.display.focus_window);
        this._changed();
    }

    _changed() {
        this._object.emit_signal('Changed', new GLib.Variant('(ssx)', this._describe()));
    }
}
