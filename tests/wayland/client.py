#!/usr/bin/python3
# A native Wayland window for the tests: `client.py TITLE APP_ID RGB` shows a window titled
# TITLE with the application id APP_ID, filled with the colour RGB (hex, "204060") with a white
# square in its top left corner, and prints "shown" once it has been on screen a moment.
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

title, app_id, rgb = sys.argv[1], sys.argv[2], sys.argv[3]
GLib.set_prgname(app_id)  # GTK's Wayland backend gives the program's name as the app id

css = Gtk.CssProvider()
css.load_from_data(
    ("window { background-color: #%s; } .mark { background-color: #ffffff; }" % rgb).encode())
Gtk.StyleContext.add_provider_for_screen(
    Gdk.Screen.get_default(), css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)

window = Gtk.Window(title=title)
mark = Gtk.Box()
mark.set_size_request(64, 64)
mark.get_style_context().add_class("mark")
layout = Gtk.Fixed()
layout.put(mark, 0, 0)
window.add(layout)


def shown():
    print("shown", flush=True)
    return False


window.connect("map-event", lambda *_: GLib.timeout_add(300, shown) and False)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
