// The close-code watch under the relay's WebSockets, fed a client's byte stream in reads of
// any size and split over two buffers. The bytes it passes on must be the stream itself, but
// for the first code byte of each Close frame whose code is 5000 or more, which reads as 0;
// at most one byte is ever held back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "close_guard.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// What the watch should make of `in`, read whole by a plain frame walk.
Bytes expected(const Bytes& in) {
  Bytes out = in;
  std::size_t at = 0;
  while (at + 2 <= in.size()) {
    const unsigned opcode = in[at] & 0x0f;
    const bool masked = in[at + 1] & 0x80;
    std::uint64_t len = in[at + 1] & 0x7f;
    std::size_t p = at + 2;
    const int ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (ext) {
      if (p + ext > in.size()) break;
      len = 0;
      for (int i = 0; i < ext; ++i) len = len << 8 | in[p++];
    }
    std::uint8_t mask[4] = {};
    if (masked) {
      if (p + 4 > in.size()) break;
      for (auto& m : mask) m = in[p++];
    }
    // A first code byte from 0x14 up settles the code alone, before the second is there.
    if (opcode == 8 && len >= 2 && p < in.size()) {
      const unsigned hi = in[p] ^ mask[0];
      const unsigned lo = p + 1 < in.size() ? in[p + 1] ^ mask[1] : 0;
      if (hi >= 0x14 || (p + 1 < in.size() && (hi << 8 | lo) >= 5000)) out[p] = mask[0];
    }
    if (len > in.size() - p) break;
    at = p + len;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned read_size = 2 + data[0] % 31;
  const unsigned split = data[1];
  const Bytes in(data + 2, data + size);

  tovalin::relay::CloseCodeWatch watch;
  Bytes out;
  std::optional<std::uint8_t> held;
  std::size_t pos = 0;
  std::size_t round = 0;
  while (pos < in.size()) {
    std::array<std::uint8_t, 40> room{};
    std::size_t total = 0;
    if (held) room[total++] = *held;
    held.reset();
    const std::size_t size_now = read_size + (round++ * 7) % 5;
    while (total < size_now && pos < in.size()) room[total++] = in[pos++];
    const std::size_t cut = std::min<std::size_t>(split % (total + 1), total);
    const std::array<boost::asio::mutable_buffer, 2> buffers = {
        boost::asio::mutable_buffer(room.data(), cut),
        boost::asio::mutable_buffer(room.data() + cut, room.size() - cut)};
    const std::size_t pass = watch.scan(buffers, total);
    if (pass + 1 < total || pass > total) std::abort();
    out.insert(out.end(), room.begin(), room.begin() + pass);
    if (pass < total) held = room[pass];
  }
  const Bytes want = expected(in);
  if (out.size() > want.size() || !std::equal(out.begin(), out.end(), want.begin())) {
    std::abort();
  }
  if (!held && out.size() != want.size()) std::abort();
  return 0;
}
