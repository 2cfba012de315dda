#pragma once

// The fixture of the relay's socket tests: a relay on a fresh state folder, and viewers.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>

#include "unit/relay/relay_clients.hpp"

namespace tovalin::relay::test {

namespace http = boost::beast::http;

inline const std::string PASS = "secret-pass";
// Long enough for a reply that is not coming to be taken as absent.
inline constexpr auto QUIET = 300ms;

class RelayTest : public ::testing::Test {
 protected:
  void start(const std::function<void(RelayOptions&)>& tune = {}) {
    relay_.reset();
    relay_ = std::make_unique<LocalRelay>(state_.path(), tune);
  }
  std::uint16_t port() const { return relay_->port(); }

  std::unique_ptr<WsClient> viewer(std::uint32_t id, const std::string& pass) {
    auto v = std::make_unique<WsClient>(port(), "/ws/view");
    EXPECT_TRUE(v->open());
    v->send_text(auth_text(id, pass));
    return v;
  }

  // A viewer that passed the check, was announced to the host and allowed.
  std::unique_ptr<WsClient> admitted(ConnectedHost& host) {
    auto v = viewer(host.reg.id, PASS);
    EXPECT_EQ(kind_of(host.ws->read()), "join");
    host.ws->send_text(R"({"t":"allow"})");
    EXPECT_EQ(kind_of(v->read()), "ready");
    return v;
  }

  TempDir state_;
  std::unique_ptr<LocalRelay> relay_;
};

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

}  // namespace tovalin::relay::test
