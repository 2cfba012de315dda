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

// GTK thread only. Lives as long as the shell.
class NativeFiles {
 public:
  // Request paths under which the files are served.
  static constexpr std::string_view PATH_PREFIX = "/native/";
  // Files taken from one drop or paste, and files kept fetchable at once.
  static constexpr std::size_t MAX_FILES = 64;
  // Bytes of a URI list looked at.
  static constexpr std::size_t MAX_URI_LIST = 256 * 1024;
  // The page's MAX_FILE: a larger file is listed with its size, so the page can refuse it,
  // but never read.
  static constexpr std::uint64_t MAX_SIZE = 30u << 20;
  // A drop is handed to the page only this soon after it happened, and only once.
  static constexpr std::chrono::seconds DROP_MAX_AGE{10};
  // How long the clipboard's owner may take to give its URI list.
  static constexpr std::chrono::seconds CLIPBOARD_TIMEOUT{3};

  // Watches the drops on `view`.
  void attach(WebKitWebView* view);

  // The files of the last drop on the view, once, as a JSON list of {name, type, size, url};
  // [] when there was none in the last DROP_MAX_AGE.
  std::string take_drop();

  // Asks the clipboard for a URI list; `done` gets the JSON list of its files ([] when the
  // clipboard holds none, or its owner does not answer within CLIPBOARD_TIMEOUT). `done`
  // is called once, on the GTK thread.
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

  // Keeps the regular local files of `uris` and gives their JSON list.
  std::string offer(const std::vector<std::string>& uris);
  void commit_drop();

  std::deque<Entry> kept_;  // newest last, at most MAX_FILES
  std::vector<std::string> candidate_;
  const void* candidate_context_ = nullptr;
  const void* dropped_context_ = nullptr;
  std::vector<std::string> drop_;
  std::chrono::steady_clock::time_point drop_time_;
};

// Splits a text/uri-list (RFC 2483): one URI a line, comments and blank lines skipped.
std::vector<std::string> split_uri_list(std::string_view text, std::size_t max_uris);

}  // namespace tovalin
