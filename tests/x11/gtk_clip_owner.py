"""Copies to the clipboard as an ordinary GTK 3 program does, then serves it until killed.

image W H [stop]: a pixbuf of W x H filled with (10, 20, 30, 255), its top-left quarter
with (200, 100, 50, 255), copied with set_image (GTK makes the PNG only when asked).
Prints "ready" once it owns the clipboard; with "stop" it then stops itself (SIGSTOP),
as a program busy for a while after copying, until it is continued.
"""
import os
import signal
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GdkPixbuf, GLib, Gtk  # noqa: E402


def rgba(r, g, b, a):
    return (r << 24) | (g << 16) | (b << 8) | a


def main():
    width, height = int(sys.argv[2]), int(sys.argv[3])
    pixbuf = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, True, 8, width, height)
    pixbuf.fill(rgba(10, 20, 30, 255))
    pixbuf.new_subpixbuf(0, 0, width // 2, height // 2).fill(rgba(200, 100, 50, 255))
    clipboard = Gtk.Clipboard.get_default(Gdk.Display.get_default())
    clipboard.set_image(pixbuf)

    def announce():
        print("ready", flush=True)
        if sys.argv[4:] == ["stop"]:
            os.kill(os.getpid(), signal.SIGSTOP)
        return False

    GLib.idle_add(announce)
    Gtk.main()


main()
