// The registrations as the relay keeps them: registration replies, expiry, last-seen days, and
// saving the state file on the saver thread so that a slow disk never holds the event loop.

#include <openssl/crypto.h>

#include "protocol.hpp"
#include "relay_impl.hpp"

namespace tovalin::relay {

using namespace std::chrono_literals;

namespace {

// A registration's reply waits this long at most for its save.
constexpr auto SAVE_WAIT_LIMIT = 10s;
// After a failed save (a full disk, say) the next attempt comes this much later.
constexpr auto SAVE_RETRY = 2s;
// Connected hosts are marked seen, and unseen registrations freed, this often.
constexpr auto SEEN_SWEEP = 1h;

// Texts sent in the JSON error body for the rate-limit, no-free-ID and failed-save cases.
constexpr std::string_view TEXT_REGISTER_LIMIT = "слишком много регистраций с этого адреса";
constexpr std::string_view TEXT_REGISTER_FULL = "на сервере нет свободных номеров";
constexpr std::string_view TEXT_REGISTER_FAILED = "не удалось сохранить регистрацию";

}  // namespace

// The per-address rate limit is checked first, before the registry is touched. Expiry runs before
// issuing, so IDs it frees can be handed out again. A full registry gives 503 and any other issue
// failure gives 500.
asio::awaitable<http::response<http::string_body>> Relay::Impl::register_host(
    const Request& req, const Client& client) {
  if (!register_limit.try_take(client.limit_key, Clock::now())) {
    log("registration refused for ", client.ip, ": too many from this address");
    co_return json_response(req, http::status::too_many_requests,
                         msg_http_error(TEXT_REGISTER_LIMIT));
  }
  expire_registrations();
  auto result = registry.register_new(today());
  if (!result.issued) {
    if (result.error == RegisterError::Full) {
      log("registration refused for ", client.ip, ": every computer ID is taken");
      co_return json_response(req, http::status::service_unavailable,
                           msg_http_error(TEXT_REGISTER_FULL));
    }
    log("registration failed for ", client.ip, ": no random bytes");
    co_return json_response(req, http::status::internal_server_error,
                         msg_http_error(TEXT_REGISTER_FAILED));
  }
  Issued issued = std::move(*result.issued);
  std::string error;
  // The secret is handed out only once the registration is on disk.
  if (!co_await saved(registry_changed(), &error)) {
    OPENSSL_cleanse(issued.secret.data(), issued.secret.size());
    registry.forget(issued.id);
    registry_changed();
    log("registration failed for ", client.ip, ": ", error);
    co_return json_response(req, http::status::internal_server_error,
                         msg_http_error(TEXT_REGISTER_FAILED));
  }
  log("registered computer ", std::to_string(issued.id), " for ", client.ip);
  auto res = json_response(req, http::status::ok, msg_registered(issued.id, issued.secret));
  // The response keeps its own copy of the secret in the body, so the local copy can be wiped.
  OPENSSL_cleanse(issued.secret.data(), issued.secret.size());
  co_return res;
}

// The callback tells the registry whether a host socket is connected for an ID. Each freed ID
// loses its slot and guard state, and a change starts a save.
void Relay::Impl::expire_registrations() {
  bool changed = false;
  const auto freed = registry.expire(
      today(), options.expire_days,
      [this](std::uint32_t id) {
        auto it = hosts.find(id);
        return it != hosts.end() && it->second.socket;
      },
      &changed);
  for (const std::uint32_t id : freed) {
    // A freed ID is given again as new: nothing of its last owner may stay with it.
    hosts.erase(id);
    guard.forget(id);
    log("registration of computer ", std::to_string(id), " expired after ",
        std::to_string(options.expire_days), " days unseen");
  }
  if (changed) registry_changed();
}

void Relay::Impl::host_seen(std::uint32_t id) {
  // A save starts only when seen reports a change.
  if (registry.seen(id, today())) registry_changed();
}

void Relay::Impl::mark_connected_seen() {
  for (const auto& [id, slot] : hosts) {
    if (slot.socket) host_seen(id);
  }
}

// Runs hourly until the timer is cancelled or the loop stops.
asio::awaitable<void> Relay::Impl::sweep_loop() {
  asio::steady_timer timer(ioc);
  for (;;) {
    timer.expires_after(SEEN_SWEEP);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
    mark_connected_seen();
    expire_registrations();
  }
}

// The returned count is what saved() waits for. While a save is running or a retry is pending, no
// new save starts; save_done picks up the newer changes.
std::uint64_t Relay::Impl::registry_changed() {
  ++change_count;
  if (!saving && !save_retry_armed) start_save();
  return change_count;
}

void Relay::Impl::start_save() {
  saving = true;
  const std::uint64_t change = change_count;
  // The registry is serialized on the loop thread and written on the saver thread. The result is
  // posted back so save_done runs on the loop thread.
  asio::post(saver, [this, change, file = registry.file(), data = registry.serialize()] {
    if (options.before_save) options.before_save();
    std::string error;
    const bool ok = write_file_atomically(file, data, &error);
    asio::post(ioc, [this, change, ok, error = std::move(error)]() mutable {
      save_done(change, ok, std::move(error));
    });
  });
}

// Example: a save started at change 1, and changes 2 and 3 arrive meanwhile. save_done(1, ok) sets
// saved_count to 1 and wakes the waiters for change 1. Since 3 is greater than 1, it saves again
// at once. After a failure it waits SAVE_RETRY instead. The same error is logged only once.
void Relay::Impl::save_done(std::uint64_t change, bool ok, std::string error) {
  saving = false;
  if (ok) {
    saved_count = std::max(saved_count, change);
    if (!last_save_error.empty()) log("registrations saved again");
    last_save_error.clear();
  } else if (error != last_save_error) {
    log("cannot save the registrations: ", error);
    last_save_error = error;
  }
  for (SaveWaiter* w : save_waiters) {
    if (w->done || w->change > change) continue;
    w->done = true;
    w->ok = ok;
    w->error = error;
    w->wake->cancel();
  }
  if (change_count <= saved_count) return;
  if (ok) {
    start_save();
    return;
  }
  save_retry_armed = true;
  save_retry.expires_after(SAVE_RETRY);
  // The retry starts a save only if the timer was not cancelled, no save is running, and changes
  // are still unsaved.
  save_retry.async_wait([this](beast::error_code ec) {
    save_retry_armed = false;
    if (!ec && !saving && change_count > saved_count) start_save();
  });
}

asio::awaitable<bool> Relay::Impl::saved(std::uint64_t change, std::string* error) {
  if (saved_count >= change) co_return true;
  // The waiter lives on this coroutine frame and is removed before returning. The timer either
  // runs out, which reports a timeout, or is cancelled by save_done, which has then filled in the
  // result.
  asio::steady_timer wake(ioc, SAVE_WAIT_LIMIT);
  SaveWaiter waiter{change, &wake, false, false, {}};
  save_waiters.push_back(&waiter);
  co_await wake.async_wait(use_tuple);
  std::erase(save_waiters, &waiter);
  if (!waiter.done) {
    *error = "the state file was not written in time";
    co_return false;
  }
  *error = waiter.error;
  co_return waiter.ok;
}

void Relay::Impl::wind_up() {
  mark_connected_seen();
  // A write the saver finishes now cannot post to the stopped loop, so saved_count may lag and the
  // state is written once more.
  saver.join();
  if (change_count <= saved_count) return;
  std::string error;
  if (!registry.save(&error)) log("cannot save the registrations: ", error);
}

}  // namespace tovalin::relay
