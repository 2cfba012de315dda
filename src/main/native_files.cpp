/*
 * Lets the page fetch local files that another program handed to the window, by a drop on the view
 * or a copy on the clipboard. A drop arrives as two GTK signals in either order, and both are tied
 * to one drag context; the second of them commits the URI list. take_drop (for a drop) and
 * clipboard_files (for a paste) run the list through offer. offer gives each regular local file a
 * random token, keeps it in kept_ and answers with JSON naming a URL per file. serve later finds
 * the token in kept_, reads the file on the blocking pool and finishes the request on the GTK
 * thread.
 */
#include "main/native_files.hpp"

#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <utility>

#include "app/page_scripts.hpp"
#include "common/json_text.hpp"
#include "main/shell.hpp"

namespace tovalin {

namespace {

constexpr std::size_t TOKEN_BYTES = 16;

// Each of the 16 bytes takes the low 8 bits of one random_device call and becomes two lowercase
// hex digits, so a token is 32 characters long.
std::string new_token() {
  std::random_device rd;
  static constexpr char HEX[] = "0123456789abcdef";
  std::string t;
  for (std::size_t i = 0; i < TOKEN_BYTES; ++i) {
    auto b = static_cast<unsigned>(rd()) & 0xffu;
    t += HEX[b >> 4];
    t += HEX[b & 0xf];
  }
  return t;
}

// The local path of a file:// URI naming this machine, or empty.
std::filesystem::path local_path(const std::string& uri) {
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
  std::filesystem::path out;
  // A missing or empty host, "localhost" or this machine's own host name counts as local. Any
  // other host gives an empty path, which offer skips.
  bool here = !host || !*host || std::string_view(host) == "localhost" ||
              std::string_view(host) == g_get_host_name();
  if (path && here) out = path;
  g_free(host);
  g_free(path);
  return out;
}

std::string mime_of(const std::filesystem::path& path) {
  gchar* content = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
  gchar* mime = content ? g_content_type_get_mime_type(content) : nullptr;
  // A generic octet-stream guess counts as unknown and yields "". offer then lists the type as ""
  // and serve falls back to application/octet-stream.
  std::string out = mime && std::string_view(mime) != "application/octet-stream" ? mime : "";
  g_free(mime);
  g_free(content);
  return out;
}

// Reads at most `limit` + 1 bytes: more than `limit` means the file grew past it.
std::optional<std::string> read_bounded(const std::filesystem::path& path, std::uint64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  char buf[64 * 1024];
  // Reads in 64 KiB chunks and stops once the data passes `limit`. With limit 30 MiB, a file one
  // byte larger reads that byte and returns nullopt.
  while (in && data.size() <= limit) {
    in.read(buf, sizeof buf);
    data.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  // Reaching end of file only sets eof and fail, so only bad() marks a read error.
  if (in.bad() || data.size() > limit) return std::nullopt;
  return data;
}

void finish_error(WebKitURISchemeRequest* request, const char* why) {
  GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", why);
  webkit_uri_scheme_request_finish_error(request, e);
  g_error_free(e);
}

}  // namespace

UriList split_uri_list(std::string_view text, std::size_t max_uris, std::size_t max_bytes) {
  UriList out;
  if (text.size() > max_bytes) {
    // A line cut short could name another file: only whole lines are read.
    std::size_t end = text.rfind('\n', max_bytes);
    text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
    out.cut = true;
  }
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    // Once max_uris are taken, later lines are only counted in `more`.
    if (out.uris.size() < max_uris) {
      out.uris.emplace_back(line);
    } else {
      ++out.more;
    }
  }
  return out;
}

NativeFiles::~NativeFiles() {
  keep(candidate_context_, nullptr);
  keep(dropped_context_, nullptr);
}

// The new context is referenced before the old one is released, so keeping the same context again
// never drops its last reference.
void NativeFiles::keep(GdkDragContext*& slot, GdkDragContext* context) {
  if (context) g_object_ref(context);
  if (slot) g_object_unref(slot);
  slot = context;
}

void NativeFiles::attach(WebKitWebView* view) {
  // Ahead of the view's own handlers, which keep doing what they do with the drop.
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint,
                                  GtkSelectionData* data, guint, guint, gpointer self) {
                     auto* files = static_cast<NativeFiles*>(self);
                     gchar* target = gdk_atom_name(gtk_selection_data_get_target(data));
                     bool uri_list = target && std::string_view(target) == "text/uri-list";
                     g_free(target);
                     if (!uri_list) return;
                     gint length = 0;
                     const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
                     std::string_view text;
                     if (bytes && length > 0) {
                       text = std::string_view(reinterpret_cast<const char*>(bytes),
                                               static_cast<std::size_t>(length));
                     }
                     files->candidate_ = split_uri_list(text, MAX_FILES, MAX_URI_LIST);
                     keep(files->candidate_context_, context);
                     // drag-data-received and drag-drop may come in either order for one drag.
                     // Whichever arrives second finds its context in the other slot and commits.
                     if (files->dropped_context_ == context) files->commit_drop();
                   }),
                   this);
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, guint,
                                  gpointer self) -> gboolean {
                     auto* files = static_cast<NativeFiles*>(self);
                     // Whatever an earlier drop left is not this drop's, even when this one
                     // carries no URI list (a dragged text) or its list is yet to come.
                     files->drop_ = {};
                     keep(files->dropped_context_, context);
                     if (files->candidate_context_ == context) files->commit_drop();
                     // FALSE lets the view's own drop handling go on as well.
                     return FALSE;
                   }),
                   this);
}

// Releases both context references so the next drag starts with empty slots. It also stamps the
// time that take_drop checks against DROP_MAX_AGE.
void NativeFiles::commit_drop() {
  drop_ = std::move(candidate_);
  candidate_ = {};
  keep(candidate_context_, nullptr);
  keep(dropped_context_, nullptr);
  drop_time_ = std::chrono::steady_clock::now();
}

std::string NativeFiles::take_drop() {
  // Emptying drop_ makes a second call give empty lists. A drop older than 10 s gives offer({}),
  // that is {"files":[],"left":[],"more":0,"cut":false}.
  UriList list = std::exchange(drop_, {});
  if (std::chrono::steady_clock::now() - drop_time_ > DROP_MAX_AGE) list = {};
  return offer(list);
}

void NativeFiles::clipboard_files(std::function<void(std::string)> done) {
  // Whichever comes first answers: the owner's URI list or the time limit.
  struct Wait {
    NativeFiles* files;
    std::function<void(std::string)> done;
    guint timer = 0;
  };
  // Two shared_ptr copies keep Wait alive: one is freed by the timer's destroy notify, the other
  // by the clipboard callback's unique_ptr. Since `done` is exchanged to null, only the first of
  // the two to run answers.
  auto* wait = new std::shared_ptr<Wait>(new Wait{this, std::move(done)});
  auto* for_timer = new std::shared_ptr<Wait>(*wait);
  (*wait)->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT,
      static_cast<guint>(std::chrono::milliseconds(CLIPBOARD_TIMEOUT).count()),
      [](gpointer p) -> gboolean {
        auto& w = *static_cast<std::shared_ptr<Wait>*>(p);
        // The source ends with G_SOURCE_REMOVE, so the id is cleared and the clipboard callback
        // does not remove it again.
        w->timer = 0;
        if (auto done = std::exchange(w->done, nullptr)) done(w->files->offer({}));
        return G_SOURCE_REMOVE;
      },
      for_timer, [](gpointer p) { delete static_cast<std::shared_ptr<Wait>*>(p); });
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_uris(
      clipboard,
      [](GtkClipboard*, gchar** uris, gpointer p) {
        std::unique_ptr<std::shared_ptr<Wait>> holder(static_cast<std::shared_ptr<Wait>*>(p));
        Wait& w = **holder;
        auto done = std::exchange(w.done, nullptr);
        if (!done) return;
        // Removing the pending timer runs its destroy notify, which frees the timer's copy of
        // Wait.
        if (w.timer) g_source_remove(w.timer);
        w.timer = 0;
        UriList list;
        // `uris` is null when the clipboard holds no URI list, which gives an empty list.
        for (gchar** u = uris; u && *u; ++u) {
          if (list.uris.size() < MAX_FILES) {
            list.uris.emplace_back(*u);
          } else {
            ++list.more;
          }
        }
        done(w.files->offer(list));
      },
      wait);
}

std::string NativeFiles::offer(const UriList& list) {
  std::string files;
  std::string left;
  auto add = [](std::string& to, const std::string& item) {
    if (!to.empty()) to += ',';
    to += item;
  };
  for (const std::string& uri : list.uris) {
    std::filesystem::path path = local_path(uri);
    // Links to elsewhere are not files of this machine: the page may share them as text.
    if (path.empty()) continue;
    gchar* display = g_filename_display_basename(path.c_str());
    std::string name = display ? display : "";
    g_free(display);
    struct stat st {};
    const bool found = stat(path.c_str(), &st) == 0;
    // Missing entries and ones that are not regular files go into `left`, marked "folder" for a
    // directory and "other" otherwise. They get no token.
    if (!found || !S_ISREG(st.st_mode)) {
      const bool folder = found && S_ISDIR(st.st_mode);
      add(left, "{\"name\":" + json_quote(name) + ",\"why\":\"" + (folder ? "folder" : "other") +
                    "\"}");
      continue;
    }
    // Every offer makes a fresh token, even for a path offered before.
    Entry e{new_token(), path, std::move(name), mime_of(path),
            static_cast<std::uint64_t>(st.st_size)};
    // The URL is APP_SCHEME "://localhost/native/" followed by the 32-character token.
    add(files, "{\"name\":" + json_quote(e.name) + ",\"type\":" + json_quote(e.type) +
                   ",\"size\":" + std::to_string(e.size) + ",\"url\":" +
                   json_quote(std::string(APP_SCHEME) + "://localhost" +
                              std::string(PATH_PREFIX) + e.token) +
                   "}");
    kept_.push_back(std::move(e));
    // Past MAX_KEPT (2000) the oldest entry is dropped, and its URL then gets "no such file".
    if (kept_.size() > MAX_KEPT) kept_.pop_front();
  }
  return "{\"files\":[" + files + "],\"left\":[" + left + "],\"more\":" +
         std::to_string(list.more) + ",\"cut\":" + (list.cut ? "true" : "false") + "}";
}

void NativeFiles::serve(WebKitURISchemeRequest* request, std::string_view path,
                        const boost::asio::any_io_executor& blocking) {
  // Expects a path that passes is_native_path; the token is whatever follows the prefix.
  std::string_view token = path.substr(PATH_PREFIX.size());
  const Entry* found = nullptr;
  for (const Entry& e : kept_) {
    if (e.token == token) found = &e;
  }
  // The size checked is the one stat reported at offer time. A larger file stays listed but is
  // never read.
  if (!found || found->size > MAX_SIZE) return finish_error(request, "no such file");
  // The reference keeps the request alive across both thread hops and is released after it is
  // finished.
  g_object_ref(request);
  // Path and type are copied, because a later offer may drop the entry from kept_ before this task
  // runs.
  boost::asio::post(blocking, [request, file = found->path, type = found->type] {
    auto data = read_bounded(file, MAX_SIZE);
    // Reading happens on the blocking pool; the request is finished only on the GTK thread.
    post_to_gtk([request, data = std::move(data), type] {
      if (!data) {
        finish_error(request, "cannot read the file");
      } else {
        GBytes* bytes = g_bytes_new(data->data(), data->size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(data->size()));
        webkit_uri_scheme_response_set_content_type(
            response, type.empty() ? "application/octet-stream" : type.c_str());
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
      }
      g_object_unref(request);
    });
  });
}

}  // namespace tovalin
