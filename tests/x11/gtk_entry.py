"""An ordinary GTK 3 text entry that fills the screen and has the keyboard focus.

Prints "ready" once it is shown and focused. Each line on standard input is a command:
"text" prints the entry's text on one line, "clear" empties it and prints "ok".
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    window = Gtk.Window()
    entry = Gtk.Entry()
    window.add(entry)
    area = Gdk.Display.get_default().get_monitor(0).get_geometry()
    window.move(0, 0)
    window.set_default_size(area.width, area.height)

    def on_command(source, _condition):
        line = source.readline()
        if not line:
            Gtk.main_quit()
            return False
        command = line.strip()
        if command == "text":
            print(entry.get_text(), flush=True)
        elif command == "clear":
            entry.set_text("")
            print("ok", flush=True)
        return True

    def on_mapped(*_args):
        window.get_window().focus(Gdk.CURRENT_TIME)
        entry.grab_focus()
        GLib.timeout_add(200, announce)

    def announce():
        print("ready", flush=True)
        return False

    window.connect("map-event", on_mapped)
    window.show_all()
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_command)
    Gtk.main()


main()
