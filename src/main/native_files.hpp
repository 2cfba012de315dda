#pragma once

// Files that another program hands to the window natively: a URI list dropped on the view,
// or a file copied on the clipboard. The web view gives the page such a drop or paste as a
// bare URI list without the files, so the shell keeps them and lets the application's own
// page fetch each one by an unguessable address of its scheme.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalin {

// What one drop or paste hands over: the addresses looked at, how many more there were
// past MAX_FILES, and whether the list was longer than could be read at all.
struct UriList {
  std::vector<std::string> uris;
  std::size_t more = 0;
  bool cut = false;
};

// GTK thread only. Lives as long as the shell.
class NativeFiles {
 public:
  // Request paths under which the files are served.
  static constexpr std::string_view PATH_PREFIX = "/native/";
  // Files taken from one drop or paste; those past it are counted, not offered.
  static constexpr std::size_t MAX_FILES = 1000;
  // Files kept fetchable at once: a whole drop, and a paste made while it is being sent.
  static constexpr std::size_t MAX_KEPT = 2 * MAX_FILES;
  // Bytes of a URI list looked at.
  static constexpr std::size_t MAX_URI_LIST = 1 << 20;
  // The page's MAX_FILE: a larger file is listed with its size, so the page can refuse it,
  // but never read.
  static constexpr std::uint64_t MAX_SIZE = 30u << 20;
  // A drop is handed to the page only this soon after it happened, and only once.
  static constexpr std::chrono::seconds DROP_MAX_AGE{10};
  // How long the clipboard's owner may take to give its URI list.
  static constexpr std::chrono::seconds CLIPBOARD_TIMEOUT{3};

  NativeFiles() = default;
  NativeFiles(const NativeFiles&) = delete;
  NativeFiles& operator=(const NativeFiles&) = delete;
  ~NativeFiles();

  // Watches the drops on `view`.
  void attach(WebKitWebView* view);

  // What the last drop on the view carried, once, as a JSON object {"files": [{name, type,
  // size, url}…], "left": [{name, why}…], "more": N, "cut": bool}: `left` names the local
  // entries that are not files (why "folder" or "other"), `more` and `cut` are those of
  // its UriList. Empty lists when the last drop carried no URI list, or came more than
  // DROP_MAX_AGE ago: every drop on the view, wherever it lands, replaces the one before.
  std::string take_drop();

  // Asks the clipboard for a URI list; `done` gets the same object for its files (empty
  // when the clipboard holds none, or its owner does not answer within CLIPBOARD_TIMEOUT).
  // `done` is called once, on the GTK thread.
  void clipboard_files(std::function<void(std::string)> done);

  // Whether `path` is one of the addresses handed out.
  static bool is_native_path(std::string_view path) { return path.starts_with(PATH_PREFIX); }

  // Answers a request for such an address with the file's bytes, read on `blocking`; an
  // unknown address, a file gone or grown past MAX_SIZE gives an error.
  void serve(WebKitURISchemeRequest* request, std::string_view path,
             const boost::asio::any_io_executor& blocking);

 private:
  struct Entry {
    std::string token;
    std::filesystem::path path;
    std::string name;
    std::string type;
    std::uint64_t size = 0;
  };

  // Keeps the regular local files of `list` and gives the JSON object of the whole list.
  std::string offer(const UriList& list);
  void commit_drop();
  // Holds a reference on `context`, so that its address names no later drag while kept.
  static void keep(GdkDragContext*& slot, GdkDragContext* context);

  std::deque<Entry> kept_;  // newest last, at most MAX_KEPT
  UriList candidate_;
  GdkDragContext* candidate_context_ = nullptr;
  GdkDragContext* dropped_context_ = nullptr;
  UriList drop_;
  std::chrono::steady_clock::time_point drop_time_;
};

// Splits a text/uri-list (RFC 2483): one URI a line, comments and blank lines skipped. Takes
// at most `max_uris` and counts the rest; of a text longer than `max_bytes` only the lines
// that end within them are read.
UriList split_uri_list(std::string_view text, std::size_t max_uris, std::size_t max_bytes);

}  // namespace tovalin
