// A small X program that offers links for dragging, as a browser's address bar or a file
// manager does: drag_source URI X Y places a 160 x 80 window at (X, Y); a drag that starts
// on it carries URI (one, or several on lines of their own) as text/uri-list, _NETSCAPE_URL
// and plain text. drag_source --text TEXT X Y offers TEXT as plain text only, as a text
// editor's selection does. It prints "ready" once the window is mapped, "data" each time a
// target asks for the data and "end" when the drag is over, each on its own line.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string uri;

void say(const char* what) {
  std::printf("%s\n", what);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool text_only = argc == 5 && std::string(argv[1]) == "--text";
  if (argc != 4 && !text_only) {
    std::fprintf(stderr, "usage: drag_source [--text] URI X Y\n");
    return 2;
  }
  if (text_only) ++argv;
  gtk_init(nullptr, nullptr);
  uri = argv[1];

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 160, 80);
  gtk_window_move(GTK_WINDOW(win), std::atoi(argv[2]), std::atoi(argv[3]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("link"));
  gtk_container_add(GTK_CONTAINER(win), box);

  const GtkTargetEntry targets[] = {
      {const_cast<gchar*>("text/uri-list"), 0, 0},
      {const_cast<gchar*>("_NETSCAPE_URL"), 0, 1},
      {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 2},
      {const_cast<gchar*>("UTF8_STRING"), 0, 2},
  };
  // The plain-text targets are the last two.
  const GtkTargetEntry* offered = text_only ? targets + 2 : targets;
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, offered, text_only ? 2 : G_N_ELEMENTS(targets),
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK));
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info,
                                  guint, gpointer) {
                     say("data");
                     if (info == 0) {
                       std::string list = uri + "\r\n";
                       gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                              reinterpret_cast<const guchar*>(list.data()),
                                              static_cast<gint>(list.size()));
                     } else if (info == 1) {
                       std::string netscape = uri + "\n" + uri;
                       gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                              reinterpret_cast<const guchar*>(netscape.data()),
                                              static_cast<gint>(netscape.size()));
                     } else {
                       gtk_selection_data_set_text(data, uri.c_str(), -1);
                     }
                   }),
                   nullptr);
  g_signal_connect(box, "drag-end",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { say("end"); }), nullptr);
  g_signal_connect(win, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     say("ready");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
