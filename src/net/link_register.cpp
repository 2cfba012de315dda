#include "net/link_register.hpp"

#include <curl/curl.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "common/json_text.hpp"
#include "net/link_wake.hpp"

namespace tovalin::link {

namespace {

// A proxy variable: set and non-empty; the upper-case name wins.
std::optional<std::string> env_var(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return std::string(v);
  }
  return std::nullopt;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The proxy for `url` from the environment, or "" for a direct connection. Set on the
// handle explicitly because libcurl's own reading of these variables differs (it never
// reads HTTP_PROXY in upper case and does not know the CGI rule).
std::string proxy_for(std::string_view url) {
  std::optional<std::string> proxy;
  if (starts_with_nocase(url, "https:")) {
    proxy = env_var("HTTPS_PROXY", "https_proxy");
  } else if (starts_with_nocase(url, "http:")) {
    // Under CGI, HTTP_PROXY may come from a request's "Proxy:" header.
    if (!std::getenv("REQUEST_METHOD")) proxy = env_var("HTTP_PROXY", "http_proxy");
  }
  if (!proxy) proxy = env_var("ALL_PROXY", "all_proxy");
  return proxy.value_or("");
}

// The standard reason phrases. Beast's own table also names server-specific codes
// (444, 499, 599), which must read as unknown here.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

}  // namespace

std::string status_line(long status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

namespace {

// Lets the session stop a request from its own thread. The request's loop wakes at once.
class Stop {
 public:
  void stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    if (multi_) curl_multi_wakeup(multi_);
  }
  bool stopped() {
    std::lock_guard lk(mu_);
    return stopped_;
  }
  // False when stopped already.
  bool attach(CURLM* multi) {
    std::lock_guard lk(mu_);
    multi_ = multi;
    return !stopped_;
  }
  void detach() {
    std::lock_guard lk(mu_);
    multi_ = nullptr;
  }

 private:
  std::mutex mu_;
  CURLM* multi_ = nullptr;
  bool stopped_ = false;
};

struct Stopped {};
using Reply = std::variant<std::string, Failure, Stopped>;

// What the transfer's callbacks keep.
struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  long declined = 0;      // a final status outside 2xx: its body is not read
  bool too_long = false;  // the body passed MAX_REGISTER_REPLY
  bool location = false;  // the header block so far has a Location
};

long response_code(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// At the end of each header block: a final answer outside 2xx ends the transfer before
// its body. A redirect with a Location is left to the client, which follows it.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (starts_with_nocase(line, "location:")) {
    t->location = true;
  } else if (line == "\r\n" || line == "\n") {
    const long status = response_code(t->handle);
    const bool followed = status >= 300 && status <= 399 && t->location;
    t->location = false;
    if (status >= 200 && !is_success(status) && !followed) {
      t->declined = status;
      return 0;
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (const long status = response_code(t->handle); !is_success(status)) {
    t->declined = status;
    return 0;
  }
  if (n > MAX_REGISTER_REPLY - t->body.size()) {
    t->too_long = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// Runs the transfer on a multi handle so that `stop` can end it from another thread.
// Gives the transfer's own result code, or nullopt when it was stopped before its end.
std::optional<CURLcode> perform(CURL* h, Stop& stop) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              &curl_multi_cleanup);
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return CURLE_FAILED_INIT;
  std::optional<CURLcode> rc;
  if (stop.attach(multi.get())) {
    int running = 1;
    while (running && !stop.stopped()) {
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    stop.detach();
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), h);
  return rc;
}

// POSTs an empty body to `url` and gives the reply body (at most MAX_REGISTER_REPLY
// bytes), the failure text, or Stopped. Blocking; runs on the blocking pool.
Reply post_register(const std::string& url, Stop& stop, const LinkTimeouts& timeouts) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Failure{UNREACHABLE_PREFIX + std::string("cannot create an HTTP client")};
  CURL* h = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.handle = h;
  const std::string proxy = proxy_for(url);
  const std::string no_proxy = env_var("NO_PROXY", "no_proxy").value_or("");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A request that ends early must not wait for a name lookup that hangs.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.request.count()));
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  }
  // A proxy's answer to CONNECT is the client's business, not a status of the relay's.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  const std::optional<CURLcode> done = perform(h, stop);
  if (!done) return Stopped{};
  const CURLcode rc = *done;
  if (t.declined) return Failure{REJECTED_PREFIX + status_line(t.declined)};
  if (t.too_long) {
    return Failure{"error reading response body: longer than " +
                   std::to_string(MAX_REGISTER_REPLY) + " bytes"};
  }
  const long status = response_code(h);
  std::string description = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

  // A failure while the body was coming in still has a status to report.
  bool body_failed =
      rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_BAD_CONTENT_ENCODING;
  if (rc != CURLE_OK && !(body_failed && status != 0)) {
    return Failure{UNREACHABLE_PREFIX + description};
  }
  if (!is_success(status)) return Failure{REJECTED_PREFIX + status_line(status)};
  if (rc != CURLE_OK) return Failure{"error reading response body: " + description};
  return std::move(t.body);
}

// Runs `work` on the blocking pool and resumes the awaiting coroutine on its own
// executor with the result. The runtime is kept busy meanwhile.
template <class R>
asio::awaitable<R> on_pool(asio::thread_pool::executor_type pool, const std::function<R()>& work) {
  auto initiate = [pool](auto handler, std::function<R()> w) {
    auto home = asio::get_associated_executor(handler);
    asio::post(pool, [h = std::move(handler), w = std::move(w),
                      busy = asio::make_work_guard(home)]() mutable {
      R result = w();
      auto ex = busy.get_executor();
      asio::dispatch(
          ex, [h = std::move(h), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      std::move(initiate), asio::use_awaitable, work);
}

struct Registration {
  std::optional<std::uint32_t> id;
  std::optional<std::string> secret;
};

std::variant<Registration, Failure> decode_reply(const std::string& body) {
  JsonError err;
  auto doc = parse_json(body, &err);
  if (!doc) {
    return Failure{"error decoding response body: " + err.what + " at line " +
                   std::to_string(err.line) + " column " + std::to_string(err.column)};
  }
  Registration r;
  if (doc->kind == JNode::Kind::Object) {
    if (const JNode* v = doc->find("id"); v && v->kind == JNode::Kind::Uint) {
      r.id = static_cast<std::uint32_t>(v->u);  // the low 32 bits
    }
    if (const JNode* v = doc->find("secret"); v && v->kind == JNode::Kind::String) r.secret = v->s;
  }
  return r;
}

}  // namespace

asio::awaitable<Step> register_at(std::shared_ptr<Host> host, std::string server,
                                  asio::thread_pool::executor_type blocking,
                                  LinkTimeouts timeouts) {
  auto stop = std::make_shared<Stop>();
  auto guard =
      StepGuard::start(co_await asio::this_coro::executor, host, server, Clock::time_point::max());
  guard->on_cut([stop] { stop->stop(); });
  const std::string url = server + "/api/register";
  // Named, not a temporary: g++ 12 destroys some temporaries of a co_await expression twice.
  const std::function<Reply()> work = [url, stop, timeouts] {
    return post_register(url, *stop, timeouts);
  };
  Reply reply = co_await on_pool(blocking, work);
  co_await guard->finish();

  const bool pointless = guard->cut() == StepGuard::Cut::settings;
  if (auto* f = std::get_if<Failure>(&reply))
    co_return SessionEnd{pointless ? LinkResult{} : f->text};
  if (std::holds_alternative<Stopped>(reply)) co_return SessionEnd{};
  auto decoded = decode_reply(std::get<std::string>(reply));
  if (auto* f = std::get_if<Failure>(&decoded))
    co_return SessionEnd{pointless ? LinkResult{} : f->text};
  const Registration& r = std::get<Registration>(decoded);
  // A reply for a server that is no longer chosen must not reach the next one.
  bool current = false;
  host->with_config([&](Config& c) {
    if (c.server != server) return;
    current = true;
    c.id = r.id;
    c.secret = r.secret;
  });
  if (!current) co_return SessionEnd{};
  host->save();
  if (pointless) co_return SessionEnd{};
  co_return std::nullopt;
}

}  // namespace tovalin::link
