// The relay's readers of untrusted text: the host socket's query string and the text
// messages of hosts and viewers. The first byte picks the reader, or all of them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovalin::relay;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const unsigned pick = data[0] % 4;
  if (pick == 0 || pick == 3) {
    const Target target = split_target(text);
    if (auto q = parse_host_query(target.query)) {
      // A parsed query always came from a non-empty one holding both keys.
      if (target.query.size() < 13) std::abort();
    }
    parse_host_query(text);
  }
  if (pick == 1 || pick == 3) {
    const HostMessage m = parse_host_message(text);
    if (m.kind == HostMessage::Kind::SetPass && m.pass.empty()) std::abort();
  }
  if (pick == 2 || pick == 3) {
    const ViewerMessage m = parse_viewer_message(text);
    if (m.kind != ViewerMessage::Kind::Auth && (m.id != 0 || !m.pass.empty())) std::abort();
  }
  return 0;
}
