"""A file manager on the session bus for the tests: org.freedesktop.FileManager1.ShowItems.

Usage: file_manager1.py DELAY_MS RECORD_FILE. Each call appends its first URI to the
record file at once and is answered after DELAY_MS. Prints "ready" once it owns the name.
"""
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.FileManager1">
<method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>"""


def main():
    delay_ms, record = int(sys.argv[1]), sys.argv[2]
    node = Gio.DBusNodeInfo.new_for_xml(XML)

    def call(conn, sender, path, iface, method, params, invocation):
        with open(record, "a") as f:
            f.write(params.unpack()[0][0] + "\n")

        def answer():
            invocation.return_value(None)
            return False

        GLib.timeout_add(delay_ms, answer)

    def bus_acquired(conn, name):
        conn.register_object("/org/freedesktop/FileManager1", node.interfaces[0], call, None, None)

    def name_acquired(conn, name):
        print("ready", flush=True)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1",
                     Gio.BusNameOwnerFlags.NONE, bus_acquired, name_acquired, None)
    GLib.MainLoop().run()


main()
