// Typing speed through borrowed keycodes, under a private Xvfb with a US layout: 2,000
// characters of mixed Latin, Cyrillic and accented text (98 distinct, more than half of them
// missing from the layout) typed at a viewer's pace into a GTK entry and into xterm. Prints
// when the viewer finished sending and when the program had the whole text, and whether it
// came out exact.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/input.hpp"
#include "bench_options.hpp"
#include "support/xvfb.hpp"
#include "x11/gtk_entry.hpp"

namespace tovalin {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t TEXT_LENGTH = 2000;
// A quick typist's pace: one character every 25 ms.
constexpr std::chrono::milliseconds CHAR_INTERVAL{25};

const std::vector<std::string> LATIN = {"a", "b", "c", "d", "e", "f", "g", "h", "i",
                                        "j", "k", "l", "m", "n", "o", "p", "q", "r",
                                        "s", "t", "u", "v", "w", "x", "y", "z"};
const std::vector<std::string> OTHER = {"0", "1", "2", "3", "4", "5", "6", "7",
                                        "8", "9", ".", ",", "-", ";", "/"};
const std::vector<std::string> CYRILLIC = {"а", "б", "в", "г", "д", "е", "ё", "ж", "з", "и", "й",
                                           "к", "л", "м", "н", "о", "п", "р", "с", "т", "у", "ф",
                                           "х", "ц", "ч", "ш", "щ", "ъ", "ы", "ь", "э", "ю", "я"};
const std::vector<std::string> ACCENTED = {"à", "á", "â", "ä", "ã", "å", "ç", "è",
                                           "é", "ê", "ë", "ì", "í", "î", "ï", "ñ",
                                           "ò", "ó", "ô", "ö", "ù", "ú", "û", "ü"};

// Words of one script at a time, as mixed prose is: Latin with a few accented letters,
// Cyrillic, numbers and punctuation between them; every one of the 98 characters occurs.
std::vector<std::string> mixed_text() {
  std::mt19937 rng(28);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  std::vector<std::string> out;
  for (const auto* set : {&LATIN, &OTHER, &CYRILLIC, &ACCENTED}) {
    for (const auto& ch : *set) out.push_back(ch);
  }
  out.push_back(" ");
  while (out.size() < TEXT_LENGTH) {
    const unsigned kind = rng() % 10;
    const std::size_t len = 3 + rng() % 6;
    for (std::size_t i = 0; i < len && out.size() < TEXT_LENGTH; ++i) {
      if (kind < 5) {
        out.push_back(rng() % 8 == 0 ? pick(ACCENTED) : pick(LATIN));
      } else if (kind < 9) {
        out.push_back(pick(CYRILLIC));
      } else {
        out.push_back(pick(OTHER));
      }
    }
    if (out.size() < TEXT_LENGTH) out.push_back(" ");
  }
  return out;
}

Bytes key_message(const std::string& ch, bool down) {
  const std::string code = ch == " " ? "Space" : "KeyQ";
  const std::string json =
      R"({"k":"k","c":")" + code + R"(","key":")" + ch + R"(","d":)" + (down ? "1}" : "0}");
  Bytes m{T_INPUT};
  m.insert(m.end(), json.begin(), json.end());
  return m;
}

struct Run {
  double viewer_s = 0;
  double host_s = 0;
  bool exact = false;
};

// Types `text` through an input thread at the viewer's pace while `read` is polled for it.
template <class Read>
Run type_into(const std::vector<std::string>& text, Read read) {
  std::string want;
  for (const auto& ch : text) want += ch;
  auto [tx, rx] = make_channel<Bytes>();
  std::thread input(run_input, std::move(rx), InputInjector::Create);
  const auto start = Clock::now();
  Run r;
  std::thread viewer([&, tx = std::move(tx)]() mutable {
    auto next = start;
    for (const auto& ch : text) {
      tx.send(key_message(ch, true));
      tx.send(key_message(ch, false));
      next += CHAR_INTERVAL;
      std::this_thread::sleep_until(next);
    }
    r.viewer_s = std::chrono::duration<double>(Clock::now() - start).count();
  });
  std::string got;
  const auto limit = start + std::chrono::minutes(10);
  while (Clock::now() < limit) {
    got = read();
    if (got.size() >= want.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  r.host_s = std::chrono::duration<double>(Clock::now() - start).count();
  r.exact = got == want;
  viewer.join();
  input.join();
  return r;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void print(const char* program, const Run& r) {
  std::printf("%-10s viewer finished %6.1f s, host finished %6.1f s (%+.1f s), %s\n", program,
              r.viewer_s, r.host_s, r.host_s - r.viewer_s, r.exact ? "exact" : "NOT EXACT");
  std::fflush(stdout);
}

}  // namespace
}  // namespace tovalin

int main(int argc, char** argv) {
  using namespace tovalin;
  const auto options = bench::parse_bench_options(argc, argv, "display,out");
  if (!options) return 2;
  testing::Xvfb xvfb("1280x720x24", {}, options->display);
  if (!xvfb.ok()) {
    std::printf("Xvfb is not installed or did not start\n");
    return 1;
  }
  xvfb.export_display();
  const std::vector<std::string> text = mixed_text();
  std::printf("%zu characters, interval %lld ms\n", text.size(),
              static_cast<long long>(CHAR_INTERVAL.count()));
  {
    testing::GtkEntry entry(TOVALIN_GTK_ENTRY);
    if (!entry.ready()) {
      std::printf("the GTK entry did not start\n");
      return 1;
    }
    print("GTK entry", type_into(text, [&] { return entry.text(); }));
  }
  const std::string dir = options->out.empty() ? "/tmp" : options->out;
  const std::string file = dir + "/keys_bench." + std::to_string(getpid()) + ".txt";
  const pid_t xterm = fork();
  if (xterm == 0) {
    setenv("LANG", "C.UTF-8", 1);
    const std::string cmd = "stty raw -echo; exec cat > '" + file + "'";
    execlp("xterm", "xterm", "-u8", "-fa", "DejaVu Sans Mono", "-geometry", "120x40+0+0", "-e",
           "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The terminal has the keyboard once it is mapped and focused.
  bool focused = false;
  for (int i = 0; i < 100 && !focused; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    focused = std::system(
                  "xdotool search --sync --onlyvisible --class xterm windowfocus --sync "
                  ">/dev/null 2>&1") == 0 &&
              access(file.c_str(), F_OK) == 0;
  }
  if (!focused) {
    std::printf("xterm did not start\n");
  } else {
    print("xterm", type_into(text, [&] { return read_file(file); }));
  }
  kill(xterm, SIGTERM);
  waitpid(xterm, nullptr, 0);
  unlink(file.c_str());
  return 0;
}
