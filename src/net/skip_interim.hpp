#pragma once

// A stream layer under the host WebSocket that drops the interim answers (1xx other than
// 101) a server may send before its answer to the upgrade, as HTTP allows. The WebSocket
// client reads one answer and takes it as final, so it must never see them.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string_view>
#include <utility>

namespace tovalin::link {

// Used on one strand, as the stream it wraps. Until the first answer that is not interim
// has been seen, reads go through a small buffer; from then on they go straight through.
template <class Next>
class SkipInterim {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit SkipInterim(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (through_ && held_.size() == 0) {
      next_.async_read_some(buffers, std::forward<Handler>(handler));
      return;
    }
    boost::asio::co_spawn(
        next_.get_executor(), read_past_interim(buffers),
        [h = std::forward<Handler>(handler)](
            std::exception_ptr e, std::pair<boost::system::error_code, std::size_t> r) mutable {
          if (e) r = {boost::asio::error::no_memory, 0};
          std::move(h)(r.first, r.second);
        });
  }

 private:
  // An interim answer's head longer than this is left to the HTTP reader to refuse.
  static constexpr std::size_t MAX_HEAD = 16 * 1024;
  static constexpr std::size_t READ_PIECE = 4096;

  // "HTTP/1.1 1xx ..." other than 101.
  static bool is_interim(std::string_view head) {
    const auto space = head.find(' ');
    if (space == std::string_view::npos || head.size() < space + 4) return false;
    const std::string_view code = head.substr(space + 1, 3);
    return code[0] == '1' && code != "101";
  }

  template <class MutableBuffers>
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_past_interim(
      MutableBuffers buffers) {
    constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    while (!through_) {
      const auto data = held_.cdata();
      const std::string_view text(static_cast<const char*>(data.data()), data.size());
      const auto end = text.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (held_.size() >= MAX_HEAD) {
          through_ = true;
          break;
        }
        auto [ec, n] = co_await next_.async_read_some(held_.prepare(READ_PIECE), use_tuple);
        if (ec) co_return std::pair{ec, std::size_t{0}};
        held_.commit(n);
        continue;
      }
      if (is_interim(text.substr(0, end))) {
        held_.consume(end + 4);
      } else {
        through_ = true;
      }
    }
    if (held_.size() == 0) {
      auto [ec, n] = co_await next_.async_read_some(buffers, use_tuple);
      co_return std::pair{ec, n};
    }
    const std::size_t n = boost::asio::buffer_copy(buffers, held_.data());
    held_.consume(n);
    co_return std::pair{boost::system::error_code{}, n};
  }

  Next next_;
  boost::beast::flat_buffer held_;
  bool through_ = false;
};

// The WebSocket's closing is that of the stream beneath.
template <class Next>
void teardown(boost::beast::role_type role, SkipInterim<Next>& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, SkipInterim<Next>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace tovalin::link
