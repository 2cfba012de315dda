// The relay's plain HTTP answers: the page files, the downloads and its own HTML pages.

#include <gtest/gtest.h>

#include <fstream>

#include "app/assets.hpp"
#include "unit/relay/relay_clients.hpp"
#include "unit/relay/relay_fixture.hpp"

namespace tovalin::relay::test {
namespace {

namespace http = boost::beast::http;

// Puts only the Windows setup file in the downloads folder, then checks every embedded asset, the
// /windows download, the missing macOS build, and paths that must all answer 404.
TEST_F(RelayTest, ServesThePageFilesAndTheDownloadsItHas) {
  TempDir downloads;
  { std::ofstream(downloads.path() / "tovalin-setup.exe", std::ios::binary) << "MZ build"; }
  start([&](RelayOptions& o) { o.downloads = downloads.path(); });

  const auto& assets = embedded_assets();
  for (const auto* asset : assets.iter()) {
    std::string name(asset->key);
    // Asset keys may come with or without a leading slash, so the request path is made absolute
    // here.
    if (name.front() != '/') name = "/" + name;
    const auto body = assets.get(asset->key);
    ASSERT_TRUE(body);
    // The main page must answer under its own name and at the root, with the same type and body.
    for (const std::string& path : name == "/index.html" ? std::vector<std::string>{name, "/"}
                                                         : std::vector<std::string>{name}) {
      const HttpReply r = http_request(port(), http::verb::get, path);
      EXPECT_EQ(r.status, 200) << path;
      EXPECT_EQ(r.content_type, asset->mime) << path;
      EXPECT_EQ(r.body, as_text(*body)) << path;
    }
  }
  // Pins the number of embedded assets, so adding or dropping a page file shows up here.
  EXPECT_EQ(assets.iter().size(), 8u);  // index.html, style.css and six scripts

  const HttpReply win = http_request(port(), http::verb::get, "/windows");
  EXPECT_EQ(win.status, 200);
  EXPECT_EQ(win.body, "MZ build");
  const HttpReply mac = http_request(port(), http::verb::get, "/mac");
  EXPECT_EQ(mac.status, 404);
  EXPECT_NE(mac.body.find("нет сборки tovalin для macOS"), std::string::npos);
  // None of these may reach a file: dot segments, the download's own file name, a traversal, a
  // trailing slash, and an unknown WebSocket path fetched as plain GET.
  for (const char* path : {"/windows/../windows", "/tovalin-setup.exe", "/../../etc/passwd",
                           "/index.html/", "/ws/other"}) {
    EXPECT_EQ(http_request(port(), http::verb::get, path).status, 404) << path;
  }
}

// The value of header `name` in the head of a raw reply, or nothing.
std::optional<std::string> header_of(const std::string& reply, const std::string& name) {
  // Cutting at the first blank line keeps body text from matching.
  const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
  // The leading CRLF makes the name match only at the start of a header line, so the status line
  // and longer names ending in `name` are skipped. The match is case-sensitive.
  const std::string key = "\r\n" + name + ": ";
  const auto at = head.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + key.size();
  // For the head's last header no CRLF follows, so find gives npos and substr takes the rest.
  return head.substr(from, head.find("\r\n", from) - from);
}

TEST_F(RelayTest, EveryHtmlAnswerCarriesTheMainPagesPolicy) {
  start();
  const std::string close = "Host: a\r\nConnection: close\r\n\r\n";
  const RawReply page = raw_exchange(port(), "GET / HTTP/1.1\r\n" + close);
  ASSERT_TRUE(page.data.starts_with("HTTP/1.1 200 "));
  const auto policy = header_of(page.data, "Content-Security-Policy");
  ASSERT_TRUE(policy);
  EXPECT_NE(policy->find("frame-ancestors 'none'"), std::string::npos) << *policy;
  EXPECT_EQ(header_of(page.data, "X-Frame-Options"), "DENY");

  // The cases are an unknown path, a missing build, a wrong method on a page and on the register
  // API, a header line without its colon, and an upgrade to an unknown WebSocket path.
  struct Case {
    std::string request;
    const char* status;
  } cases[] = {
      {"GET /nothing-here HTTP/1.1\r\n" + close, "404"},
      {"GET /mac HTTP/1.1\r\n" + close, "404"},  // no build on this relay
      {"POST /index.html HTTP/1.1\r\nContent-Length: 0\r\n" + close, "405"},
      {"GET /api/register HTTP/1.1\r\n" + close, "405"},
      {"GET / HTTP/1.1\r\nHost a\r\n\r\n", "400"},
      {"GET /ws/other HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
       "Host: a\r\n\r\n",
       "404"},
  };
  for (const auto& c : cases) {
    const RawReply reply = raw_exchange(port(), c.request);
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    ASSERT_TRUE(reply.data.starts_with("HTTP/1.1 " + std::string(c.status) + " "))
        << reply.data.substr(0, 40);
    EXPECT_NE(reply.data.find("Content-Type: text/html"), std::string::npos);
    // The header is compared with the main page's value, so every error page must carry that exact
    // policy, not only its frame-ancestors part.
    EXPECT_EQ(header_of(reply.data, "Content-Security-Policy"), policy);
    EXPECT_EQ(header_of(reply.data, "X-Frame-Options"), "DENY");
  }
}

}  // namespace
}  // namespace tovalin::relay::test
