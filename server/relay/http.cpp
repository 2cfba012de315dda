// Plain HTTP: the page files, the downloads, registration, and the answers to requests that
// cannot be read.

#include <openssl/crypto.h>

#include <array>
#include <boost/beast/websocket.hpp>

#include "protocol.hpp"
#include "relay_impl.hpp"

namespace tovalin::relay {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t HTTP_HEADER_LIMIT = 8 * 1024;
constexpr std::size_t HTTP_BODY_LIMIT = 4 * 1024;
// After the last reply, what the client still sends is read and dropped for a moment, so
// that closing does not reset the connection before the client has the reply.
constexpr auto LINGER_TIME = 2s;
constexpr std::size_t LINGER_BYTES = 64 * 1024;

// The downloads the page links to; the file names are fixed, never taken from the request.
struct Download {
  std::string_view path;
  std::string_view file;
  std::string_view mime;
  std::string_view system;
};
constexpr std::array<Download, 2> DOWNLOADS{{
    {"/mac", "tovalin.dmg", "application/x-apple-diskimage", "macOS"},
    {"/windows", "tovalin-setup.exe", "application/vnd.microsoft.portable-executable", "Windows"},
}};

// The page files by request path.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> PAGES{{
    {"/", "index.html"},
    {"/index.html", "index.html"},
    {"/style.css", "style.css"},
    {"/common.js", "common.js"},
    {"/viewer.js", "viewer.js"},
    {"/input.js", "input.js"},
    {"/sharing.js", "sharing.js"},
    {"/host.js", "host.js"},
    {"/app.js", "app.js"},
}};

// What the page may do when a browser shows it: run only its own scripts and style sheet,
// show its own images and those it makes itself (blob: thumbnails), open its WebSocket to
// this relay and nothing else; no page may frame it, and it sends no referrer.
constexpr std::string_view PAGE_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

using StringResponse = http::response<http::string_body>;
using FileResponse = http::response<http::file_body>;

// Every answer a browser may show as a page, the relay's own error pages too, carries the
// page's policy: an error page framed elsewhere could be dressed up as much as the page.
void set_page_policy(StringResponse& res) {
  res.set("Content-Security-Policy", PAGE_POLICY);
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
}

StringResponse text_response(const Request& req, http::status status, std::string_view mime,
                             std::string body) {
  StringResponse res{status, req.version()};
  res.set(http::field::server, SERVER_NAME);
  res.set(http::field::content_type, mime);
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.prepare_payload();
  if (req.method() == http::verb::head) {
    // Same headers as GET, no body.
    const auto length = res.body().size();
    res.body().clear();
    res.content_length(length);
  }
  return res;
}

bool is_registration(const Request& req) {
  return req.method() == http::verb::post && split_target(req.target()).path == "/api/register";
}

bool is_read(const Request& req) {
  return req.method() == http::verb::get || req.method() == http::verb::head;
}

StringResponse method_not_allowed(const Request& req, std::string_view allow) {
  auto res = html_response(req, http::status::method_not_allowed, "Метод не поддерживается");
  res.set(http::field::allow, allow);
  return res;
}

// The status that answers a request the parser gave up on; nothing when the client went away
// or took too long, since then nobody is there to read an answer.
std::optional<http::status> unreadable_status(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec.category() != beast::http::make_error_code(http::error::bad_method).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return std::nullopt;
  }
  return http::status::bad_request;
}

// The download for /mac or /windows when its file is present; nothing otherwise.
std::optional<FileResponse> serve_download(const Request& req,
                                           const std::optional<std::filesystem::path>& folder) {
  if (!folder || !is_read(req)) return std::nullopt;
  const std::string_view path = split_target(req.target()).path;
  for (const auto& d : DOWNLOADS) {
    if (path != d.path) continue;
    const std::filesystem::path file = *folder / d.file;
    std::error_code fec;
    if (!std::filesystem::is_regular_file(file, fec)) return std::nullopt;
    http::file_body::value_type body;
    beast::error_code ec;
    body.open(file.c_str(), beast::file_mode::scan, ec);
    if (ec) return std::nullopt;
    const auto size = body.size();
    FileResponse res{http::status::ok, req.version()};
    res.set(http::field::server, SERVER_NAME);
    res.set(http::field::content_type, d.mime);
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::content_disposition,
            "attachment; filename=\"" + std::string(d.file) + "\"");
    if (req.method() != http::verb::head) res.body() = std::move(body);
    res.content_length(size);
    return res;
  }
  return std::nullopt;
}

// Writes a response piece by piece; each piece must get out within `idle`, however long the
// whole takes.
template <class Stream, class Body>
asio::awaitable<bool> write_response(Stream& stream, http::response<Body>& res, Duration idle) {
  http::response_serializer<Body> serializer{res};
  while (!serializer.is_done()) {
    beast::get_lowest_layer(stream).expires_after(idle);
    auto [ec, n] = co_await http::async_write_some(stream, serializer, use_tuple);
    if (ec) co_return false;
  }
  co_return true;
}

// Ends the sending side, then reads briefly what the client still sends.
template <class Stream>
asio::awaitable<void> finish(Stream& stream) {
  auto& lowest = beast::get_lowest_layer(stream);
  beast::error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
  lowest.expires_after(LINGER_TIME);
  std::array<char, 4096> sink;
  for (std::size_t total = 0; total < LINGER_BYTES;) {
    auto [ec, n] = co_await lowest.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
    total += n;
  }
}

}  // namespace

StringResponse json_response(const Request& req, http::status status, std::string body) {
  auto res = text_response(req, status, "application/json", std::move(body));
  res.set(http::field::cache_control, "no-store");
  return res;
}

StringResponse html_response(const Request& req, http::status status, std::string_view message) {
  std::string body =
      "<!doctype html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\"><title>tovalin</title>"
      "</head><body><p>";
  body.append(message).append("</p></body></html>\n");
  auto res = text_response(req, status, "text/html; charset=utf-8", std::move(body));
  set_page_policy(res);
  return res;
}

template <class Stream>
asio::awaitable<void> Relay::Impl::serve_http(Stream stream, Client client,
                                              ConnectionCount::Ticket ticket) {
  beast::flat_buffer buffer;
  for (int served = 0;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(HTTP_HEADER_LIMIT);
    parser.body_limit(HTTP_BODY_LIMIT);
    beast::get_lowest_layer(stream).expires_after(options.http_timeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec) {
      if (const auto status = unreadable_status(ec)) {
        Request req{http::verb::get, "/", 11};
        auto res = html_response(req, *status, "Неверный запрос");
        res.keep_alive(false);
        co_await write_response(stream, res, options.http_timeout);
        co_await finish(stream);
      }
      co_return;
    }
    ticket.serving(true);
    if (websocket::is_upgrade(parser.get())) {
      co_await upgrade(std::move(stream), parser.release(), std::move(client), std::move(ticket));
      co_return;
    }
    const auto& req = parser.get();
    // A client that keeps sending requests gets its share, then a closed connection.
    const bool keep_alive = req.keep_alive() && ++served < options.http_requests_per_connection;
    bool written = false;
    if (auto file = serve_download(req, options.downloads)) {
      file->keep_alive(keep_alive);
      written = co_await write_response(stream, *file, options.http_timeout);
    } else {
      StringResponse res;
      if (is_registration(req)) {
        res = co_await register_host(req, client);
      } else {
        res = respond(req);
      }
      res.keep_alive(keep_alive);
      written = co_await write_response(stream, res, options.http_timeout);
    }
    if (!written) co_return;
    ticket.serving(false);
    if (!keep_alive) break;
  }
  co_await finish(stream);
}

template asio::awaitable<void> Relay::Impl::serve_http(PlainStream, Client,
                                                       ConnectionCount::Ticket);
template asio::awaitable<void> Relay::Impl::serve_http(TlsStream, Client, ConnectionCount::Ticket);

StringResponse Relay::Impl::respond(const Request& req) {
  const std::string_view path = split_target(req.target()).path;
  if (path == "/api/register") return method_not_allowed(req, "POST");
  for (const auto& [page_path, key] : PAGES) {
    if (path != page_path) continue;
    if (!is_read(req)) return method_not_allowed(req, "GET, HEAD");
    auto it = pages.find(key);
    if (it == pages.end()) break;
    auto res = text_response(req, http::status::ok, it->second.first, it->second.second);
    res.set(http::field::cache_control, "no-cache");
    set_page_policy(res);
    return res;
  }
  for (const auto& d : DOWNLOADS) {
    if (path != d.path) continue;
    if (!is_read(req)) return method_not_allowed(req, "GET, HEAD");
    // Only reached when serve_download found no file.
    return html_response(req, http::status::not_found,
                         "На этом сервере нет сборки tovalin для " + std::string(d.system) + ".");
  }
  return html_response(req, http::status::not_found, "Не найдено");
}

}  // namespace tovalin::relay
