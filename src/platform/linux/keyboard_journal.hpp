#pragma once

// What this process has changed on the X server's keyboard (keys it holds down, keys whose
// auto-repeat it turned off, spare keycodes it gave a character), kept in a small file per
// display before each change is made. The server keeps all of it after the process is
// gone, so what a killed run left is undone from that file by the next start.

#include <X11/Xlib.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace tovalin::x11 {

struct KeyboardChanges {
  std::set<KeyCode> held;
  std::set<KeyCode> repeat_off;
  std::map<KeyCode, KeySym> borrowed;
  std::set<unsigned> buttons;

  void add(const KeyboardChanges& other);
  bool operator==(const KeyboardChanges&) const = default;
};

// Text form of the file, one change a line; parse gives nullopt for anything malformed.
std::string format_changes(const KeyboardChanges& c);
std::optional<KeyboardChanges> parse_changes(const std::string& text);

// The process-wide journal. Every change an injector makes goes through a Write, which holds
// the journal's lock: once the process has given its keyboard back (end), no more is made.
class KeyboardJournal {
 public:
  static KeyboardJournal& get();

  class Write {
   public:
    // False once the process has given the keyboard back: make no change then.
    explicit operator bool() const { return open_; }
    // What the injector `id` has changed from now on; written out when the whole differs.
    void record(int id, const KeyboardChanges& c);

   private:
    friend class KeyboardJournal;
    Write(KeyboardJournal& j) : journal_(j), lock_(j.mutex_), open_(!j.ended_) {}
    KeyboardJournal& journal_;
    std::unique_lock<std::mutex> lock_;
    bool open_;
  };

  // One id per injector; its record goes when it leaves.
  int join(Display* dpy);
  Write write() { return Write(*this); }
  void leave(int id);

  // Undoes what the file of `dpy`'s display records, on that connection, and removes the
  // file. With `end`, first also what this process's injectors have changed, after which
  // they change nothing more.
  void repair(Display* dpy, bool end);

 private:
  void save();

  std::mutex mutex_;
  bool ended_ = false;
  int next_id_ = 0;
  std::string path_;
  std::map<int, KeyboardChanges> entries_;
  KeyboardChanges saved_;
};

// The journal file for a display: under $XDG_RUNTIME_DIR, else the state folder.
std::string journal_path(const char* display_name);

}  // namespace tovalin::x11
