#pragma once

// Command-line options of the bench binaries, so that two runs can share a machine. Each
// bench takes those that apply to it, before Google Benchmark's own flags:
//   --display=N   the display number of its Xvfb (default: the first free one)
//   --ports=A-B   the TCP ports its listeners take, in order (default: any free ones)
//   --out=DIR     the folder for the files it makes (default: the system's temporary folder)

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace tovalin::bench {

struct BenchOptions {
  int display = -1;
  std::uint32_t first_port = 0, last_port = 0;
  std::string out;

  // The i-th port of the range, 0 (any free one) without a range; nullopt past its end.
  std::optional<std::uint16_t> port(std::uint32_t i) const {
    if (first_port == 0) return std::uint16_t{0};
    if (first_port + i > last_port) return std::nullopt;
    return static_cast<std::uint16_t>(first_port + i);
  }
};

// Takes the options named in `accepted` ("display", "ports", "out") out of argv. On an option
// it does not know or cannot read, prints why and gives nullopt.
inline std::optional<BenchOptions> parse_bench_options(int& argc, char** argv,
                                                       std::string_view accepted) {
  BenchOptions o;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
      const std::string prefix = "--" + std::string(name) + "=";
      if (accepted.find(name) == std::string_view::npos || !a.starts_with(prefix)) {
        return std::nullopt;
      }
      return a.substr(prefix.size());
    };
    if (auto v = value("display")) {
      char* end = nullptr;
      const long n = std::strtol(std::string(*v).c_str(), &end, 10);
      if (v->empty() || *end || n < 0 || n > 65535) {
        std::fprintf(stderr, "--display: a display number, not \"%s\"\n", argv[i]);
        return std::nullopt;
      }
      o.display = static_cast<int>(n);
    } else if (auto v = value("ports")) {
      unsigned a_port = 0, b_port = 0;
      char tail = 0;
      if (std::sscanf(std::string(*v).c_str(), "%u-%u%c", &a_port, &b_port, &tail) != 2 ||
          a_port == 0 || b_port < a_port || b_port > 65535) {
        std::fprintf(stderr, "--ports: FIRST-LAST, not \"%s\"\n", argv[i]);
        return std::nullopt;
      }
      o.first_port = a_port;
      o.last_port = b_port;
    } else if (auto v = value("out")) {
      o.out = std::string(*v);
    } else if (a.starts_with("--benchmark")) {
      argv[kept++] = argv[i];
    } else {
      std::fprintf(stderr, "unknown option \"%s\" (this bench takes: %.*s)\n", argv[i],
                   static_cast<int>(accepted.size()), accepted.data());
      return std::nullopt;
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return o;
}

}  // namespace tovalin::bench
