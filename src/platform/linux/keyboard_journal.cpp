#include "platform/linux/keyboard_journal.hpp"

#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include "platform/linux/xdg_dirs.hpp"

namespace tovalin::x11 {

namespace {

constexpr const char* FOLDER = "app.murbeck.tovalin";
// A journal holds at most every keycode three times over.
constexpr std::size_t MAX_JOURNAL_BYTES = 64 * 1024;

std::string read_bounded(const std::string& path) {
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; out.size() <= MAX_JOURNAL_BYTES && (n = read(fd, buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

// No flush to disk: the file only has to outlive the process, not the machine (after a
// power loss the server starts afresh).
void write_whole(const std::string& path, const std::string& data) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  const std::string tmp = path + ".new";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
}

}  // namespace

void KeyboardChanges::add(const KeyboardChanges& other) {
  held.insert(other.held.begin(), other.held.end());
  repeat_off.insert(other.repeat_off.begin(), other.repeat_off.end());
  borrowed.insert(other.borrowed.begin(), other.borrowed.end());
  buttons.insert(other.buttons.begin(), other.buttons.end());
}

std::string format_changes(const KeyboardChanges& c) {
  std::ostringstream out;
  for (KeyCode kc : c.held) out << "held " << unsigned{kc} << "\n";
  for (KeyCode kc : c.repeat_off) out << "repeat " << unsigned{kc} << "\n";
  for (const auto& [kc, sym] : c.borrowed) out << "borrowed " << unsigned{kc} << " " << sym << "\n";
  for (unsigned b : c.buttons) out << "button " << b << "\n";
  return out.str();
}

std::optional<KeyboardChanges> parse_changes(const std::string& text) {
  if (text.size() > MAX_JOURNAL_BYTES) return std::nullopt;
  KeyboardChanges c;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string what;
    unsigned kc = 0;
    unsigned long sym = 0;
    if (!(words >> what >> kc) || kc > 255) return std::nullopt;
    if (what == "button" && kc >= 1 && kc <= 3) {
      c.buttons.insert(kc);
    } else if (kc < 8) {
      return std::nullopt;
    } else if (what == "held") {
      c.held.insert(static_cast<KeyCode>(kc));
    } else if (what == "repeat") {
      c.repeat_off.insert(static_cast<KeyCode>(kc));
    } else if (what == "borrowed" && (words >> sym) && sym != NoSymbol) {
      c.borrowed[static_cast<KeyCode>(kc)] = sym;
    } else {
      return std::nullopt;
    }
  }
  return c;
}

std::string journal_path(const char* display_name) {
  std::string name;
  for (const char* p = display_name ? display_name : ""; *p; ++p) {
    const char ch = *p;
    const bool plain = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') ||
                       (ch >= 'A' && ch <= 'Z') || ch == '.' || ch == '-';
    name += plain ? ch : '_';
  }
  std::filesystem::path dir;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
    dir = run;
  } else if (auto state = xdg::state_home()) {
    dir = *state;
  } else {
    return {};
  }
  return (dir / FOLDER / ("keyboard-" + name)).string();
}

KeyboardJournal& KeyboardJournal::get() {
  // Never destroyed: detached input threads may still use it while the process exits.
  static auto* journal = new KeyboardJournal();
  return *journal;
}

int KeyboardJournal::join(Display* dpy) {
  std::lock_guard lock(mutex_);
  if (path_.empty()) path_ = journal_path(DisplayString(dpy));
  return next_id_++;
}

void KeyboardJournal::leave(int id) {
  std::lock_guard lock(mutex_);
  if (entries_.erase(id)) save();
}

void KeyboardJournal::Write::record(int id, const KeyboardChanges& c) {
  if (!open_) return;
  journal_.entries_[id] = c;
  journal_.save();
}

void KeyboardJournal::save() {
  KeyboardChanges all;
  for (const auto& [id, c] : entries_) all.add(c);
  if (all == saved_ || path_.empty()) return;
  saved_ = all;
  if (all == KeyboardChanges{}) {
    unlink(path_.c_str());
  } else {
    write_whole(path_, format_changes(all));
  }
}

void KeyboardJournal::repair(Display* dpy, bool end) {
  std::lock_guard lock(mutex_);
  const std::string path = journal_path(DisplayString(dpy));
  if (path.empty()) return;
  KeyboardChanges undo = parse_changes(read_bounded(path)).value_or(KeyboardChanges{});
  if (end) {
    ended_ = true;
    for (const auto& [id, c] : entries_) undo.add(c);
    entries_.clear();
  }
  char down[32] = {};
  XQueryKeymap(dpy, down);
  for (KeyCode kc : undo.held) {
    if (down[kc / 8] & (1 << (kc % 8))) XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
  }
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  for (unsigned b : undo.buttons) {
    if (mask & (Button1Mask << (b - 1))) XTestFakeButtonEvent(dpy, b, False, CurrentTime);
  }
  for (KeyCode kc : undo.repeat_off) {
    XKeyboardControl control{};
    control.key = kc;
    control.auto_repeat_mode = AutoRepeatModeOn;
    XChangeKeyboardControl(dpy, KBKey | KBAutoRepeatMode, &control);
  }
  // A keycode that carries another character by now was taken by a new layout: left alone.
  for (const auto& [kc, sym] : undo.borrowed) {
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(dpy, kc, 1, &per_code);
    const bool ours = syms && per_code > 0 && syms[0] == sym;
    if (syms) XFree(syms);
    if (!ours) continue;
    std::vector<KeySym> none(static_cast<std::size_t>(per_code), NoSymbol);
    XChangeKeyboardMapping(dpy, kc, per_code, none.data(), 1);
  }
  XSync(dpy, False);
  unlink(path.c_str());
  saved_ = {};
  if (!end) save();
}

}  // namespace tovalin::x11
