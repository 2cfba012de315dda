#pragma once

// A stream layer under the relay's WebSockets that makes a client's Close frame carrying a
// code of 5000 or more fail the connection with 1002. The WebSocket layer takes every code
// from 3000 up and answers the close before the relay sees it, so such a code is turned,
// in the bytes just read, into one the WebSocket layer refuses itself. Only bytes read after
// the upgrade pass through here: the upgrade request is read from the stream beneath.

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace tovalin::relay {

// Follows the frames of a client (masked) byte by byte through their headers and skips their
// payloads in bulk.
class CloseCodeWatch {
 public:
  // Looks at `n` bytes just received and rewrites a too-high close code among them. Gives
  // how many to pass on: one fewer when the last byte is a close code's first byte that does
  // not settle the code alone; that byte must then come first in the next call.
  template <class Buffers>
  std::size_t scan(const Buffers& buffers, std::size_t n) {
    pending_hi_ = nullptr;
    std::size_t seen = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && seen < n; ++it) {
      const boost::asio::mutable_buffer b = *it;
      auto* p = static_cast<unsigned char*>(b.data());
      const std::size_t len = std::min(b.size(), n - seen);
      for (std::size_t i = 0; i < len;) {
        const std::size_t used = step(p + i, len - i, seen + i + 1 == n);
        if (used == 0) return seen + i;  // held back
        i += used;
      }
      seen += len;
    }
    return seen;
  }

 private:
  enum class Part { First, Second, Length, Mask, Payload };
  static constexpr std::uint8_t OP_CLOSE = 8;
  // Codes from 0x1400 up are all too high, whatever the second byte; so are 0x1388-0x13ff.
  static constexpr unsigned char HIGH_SETTLED = 0x14;
  static constexpr unsigned char HIGH_SPLIT = 0x13;
  static constexpr unsigned char LOW_FROM = 0x88;

  // Takes bytes from `p` (`avail` of them, `last` when the read ends with the first) and
  // gives how many it used; 0 to hold the byte back.
  std::size_t step(unsigned char* p, std::size_t avail, bool last) {
    switch (part_) {
      case Part::First:
        opcode_ = *p & 0x0f;
        part_ = Part::Second;
        return 1;
      case Part::Second:
        masked_ = (*p & 0x80) != 0;
        length_ = *p & 0x7f;
        need_ = length_ == 126 ? 2 : length_ == 127 ? 8 : 0;
        if (need_ > 0) length_ = 0;
        got_ = 0;
        part_ = need_ > 0 ? Part::Length : Part::Mask;
        if (need_ == 0) after_length();
        return 1;
      case Part::Length:
        length_ = (length_ << 8) | *p;
        if (++got_ == need_) after_length();
        return 1;
      case Part::Mask:
        mask_[got_] = *p;
        if (++got_ == 4) start_payload();
        return 1;
      case Part::Payload:
        if (opcode_ == OP_CLOSE && offset_ < 2 && length_ >= 2) {
          if (!close_byte(p, last)) return 0;
          advance(1);
          return 1;
        }
        const std::size_t used =
            static_cast<std::size_t>(std::min<std::uint64_t>(avail, length_ - offset_));
        advance(used);
        return used;
    }
    return 1;
  }

  void after_length() {
    got_ = 0;
    if (masked_) {
      part_ = Part::Mask;
    } else {
      mask_[0] = mask_[1] = mask_[2] = mask_[3] = 0;
      start_payload();
    }
  }
  void start_payload() {
    offset_ = 0;
    part_ = length_ == 0 ? Part::First : Part::Payload;
  }
  void advance(std::size_t n) {
    offset_ += n;
    if (offset_ == length_) part_ = Part::First;
  }

  // One of the two code bytes; false to hold it back.
  bool close_byte(unsigned char* p, bool last) {
    const unsigned char plain = *p ^ mask_[offset_ % 4];
    if (offset_ == 0) {
      if (plain >= HIGH_SETTLED) {
        *p = mask_[0];  // a code below 256, which the WebSocket layer refuses
      } else if (plain == HIGH_SPLIT) {
        if (last) return false;
        pending_hi_ = p;
      }
      return true;
    }
    if (pending_hi_ && plain >= LOW_FROM) *pending_hi_ = mask_[0];
    pending_hi_ = nullptr;
    return true;
  }

  Part part_ = Part::First;
  std::uint8_t opcode_ = 0;
  bool masked_ = false;
  std::uint64_t length_ = 0;
  std::uint64_t offset_ = 0;
  int need_ = 0;
  int got_ = 0;
  unsigned char mask_[4] = {};
  unsigned char* pending_hi_ = nullptr;  // within the bytes of the current scan only
};

template <class Next>
class CloseGuardStream {
 public:
  using next_layer_type = std::remove_reference_t<Next>;
  using executor_type = typename next_layer_type::executor_type;

  template <class... Args>
  explicit CloseGuardStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
        ReadOp<Buffers>{*this, buffers}, token, next_);
  }

 private:
  template <class Buffers>
  struct ReadOp {
    CloseGuardStream& s;
    Buffers buffers;
    std::size_t carried = 0;
    bool no_room = false;

    template <class Self>
    void operator()(Self& self) {
      carried = 0;
      if (s.held_) {
        // The held byte needs company to be judged; the WebSocket layer never reads this
        // little.
        if (boost::asio::buffer_size(buffers) < 2) {
          no_room = true;
          return s.next_.async_read_some(boost::asio::mutable_buffer(), std::move(self));
        }
        boost::asio::buffer_copy(buffers, boost::asio::buffer(&*s.held_, 1));
        s.held_.reset();
        carried = 1;
      }
      boost::beast::buffers_suffix<Buffers> rest(buffers);
      rest.consume(carried);
      s.next_.async_read_some(rest, std::move(self));
    }

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec, std::size_t n) {
      if (no_room) ec = boost::asio::error::no_buffer_space;
      if (ec) return self.complete(ec, 0);
      const std::size_t total = carried + n;
      const std::size_t pass = s.watch_.scan(buffers, total);
      if (pass < total) {
        boost::beast::buffers_suffix<Buffers> tail(buffers);
        tail.consume(pass);
        unsigned char byte = 0;
        boost::asio::buffer_copy(boost::asio::buffer(&byte, 1), tail);
        s.held_ = byte;
        if (pass == 0) return (*this)(self);  // nothing else came yet: read on
      }
      self.complete({}, pass);
    }
  };

  Next next_;
  CloseCodeWatch watch_;
  std::optional<unsigned char> held_;  // a close code's first byte, for the next read
};

// The WebSocket layer ends the connection through these.
template <class Next>
void teardown(boost::beast::role_type role, CloseGuardStream<Next>& stream,
              boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CloseGuardStream<Next>& stream,
                    Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace tovalin::relay
