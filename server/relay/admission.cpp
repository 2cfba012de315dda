// Admission and pairing: the passcode check with its guessing limits, the host's answer, and
// what each side hears when the other comes or goes.

#include <openssl/crypto.h>

#include "protocol.hpp"
#include "relay_impl.hpp"

namespace tovalin::relay {

void Relay::Impl::say(Peer& peer, std::string text) {
  peer.send_text(std::move(text), msg_error(TEXT_TOO_SLOW));
}

void Relay::Impl::end_viewers(HostSlot& slot) {
  for (auto* v : {&slot.waiting, &slot.admitted}) {
    if (!*v) continue;
    auto viewer = std::move(*v);
    v->reset();
    viewer->state = Peer::State::Done;
    viewer->consent.cancel();
    say(*viewer, msg_bye());
    viewer->close_after_queue();
  }
}

void Relay::Impl::host_connected(const std::shared_ptr<Peer>& peer, std::uint32_t id) {
  HostSlot& slot = hosts[id];
  const std::string name = std::to_string(id);
  if (slot.socket) {
    log("host ", name, " replaced by a new connection from ", peer->client.ip);
    auto old = std::move(slot.socket);
    slot.socket.reset();
    end_viewers(slot);
    old->state = Peer::State::Done;
    old->close_after_queue();
  }
  slot.socket = peer;
  peer->state = Peer::State::Host;
  peer->host_id = id;
  say(*peer, msg_hello());
  log("host ", name, " online from ", peer->client.ip);
}

void Relay::Impl::viewer_connected(const std::shared_ptr<Peer>& viewer) {
  viewer->timer.expires_after(options.auth_timeout);
  viewer->timer.async_wait([this, weak = std::weak_ptr<Peer>(viewer)](beast::error_code ec) {
    auto v = weak.lock();
    if (ec || !v || v->state != Peer::State::AwaitAuth) return;
    refuse(v, TEXT_AUTH_TIMEOUT, "no auth in time");
  });
}

void Relay::Impl::peer_closed(const std::shared_ptr<Peer>& peer) {
  peer->consent.cancel();
  peer->timer.cancel();
  if (peer->check_slot) {
    give_back_slot(*peer);
    log("viewer ", peer->client.ip, " gave up before its check for host ",
        std::to_string(peer->host_id));
  }
  auto it = hosts.find(peer->host_id);
  if (it == hosts.end()) {
    peer->state = Peer::State::Done;
    return;
  }
  HostSlot& slot = it->second;
  const std::string name = std::to_string(peer->host_id);
  if (peer->role == Peer::Role::Host) {
    if (slot.socket == peer) {
      slot.socket.reset();
      end_viewers(slot);
      log("host ", name, " offline");
    }
  } else if (slot.waiting == peer) {
    slot.waiting.reset();
    // "left" makes the host drop its media session, so it is not sent while another
    // viewer is admitted.
    if (slot.socket && !slot.admitted) say(*slot.socket, msg_left());
    log("viewer ", peer->client.ip, " gave up waiting for host ", name);
  } else if (slot.admitted == peer) {
    slot.admitted.reset();
    log("viewer ", peer->client.ip, " left host ", name);
    if (slot.socket) {
      say(*slot.socket, msg_left());
      // "left" also clears the host's pending request: ask again for the one still waiting.
      if (slot.waiting) announce(slot);
    }
  }
  peer->state = Peer::State::Done;
}

void Relay::Impl::refuse(const std::shared_ptr<Peer>& viewer, std::string_view text,
                         std::string_view why) {
  viewer->state = Peer::State::Done;
  viewer->consent.cancel();
  say(*viewer, msg_error(text));
  viewer->close_after_queue();
  std::string line = "viewer " + viewer->client.ip + " refused";
  if (viewer->host_id) line += " for host " + std::to_string(viewer->host_id);
  log(line, ": ", why);
}

void Relay::Impl::admit(HostSlot& slot) {
  auto viewer = std::move(slot.waiting);
  slot.waiting.reset();
  viewer->consent.cancel();
  if (auto old = std::move(slot.admitted)) {
    old->state = Peer::State::Done;
    say(*old, msg_bye());
    old->close_after_queue();
    log("viewer ", old->client.ip, " replaced on host ", std::to_string(viewer->host_id));
  }
  slot.admitted = viewer;
  viewer->state = Peer::State::Admitted;
  viewer->authenticated();
  say(*viewer, msg_ready());
  log("viewer ", viewer->client.ip, " admitted to host ", std::to_string(viewer->host_id));
}

// Tells the host of the waiting viewer and gives the host the consent time to answer.
void Relay::Impl::announce(HostSlot& slot) {
  const auto& viewer = slot.waiting;
  say(*slot.socket, msg_join(viewer->client.ip));
  viewer->consent.expires_after(options.consent_timeout);
  viewer->consent.async_wait([this, weak = std::weak_ptr<Peer>(viewer)](beast::error_code ec) {
    auto v = weak.lock();
    if (!ec && v) consent_expired(v);
  });
}

asio::awaitable<void> Relay::Impl::host_message(std::shared_ptr<Peer> host, bool text,
                                                std::string data) {
  if (host->state != Peer::State::Host) co_return;
  HostSlot& slot = hosts[host->host_id];
  if (!text) {
    if (auto viewer = slot.admitted) co_await viewer->forward(false, std::move(data));
    co_return;
  }
  HostMessage m = parse_host_message(data);
  switch (m.kind) {
    case HostMessage::Kind::SetPass:
      slot.pass = sha256(m.pass);
      OPENSSL_cleanse(m.pass.data(), m.pass.size());
      OPENSSL_cleanse(data.data(), data.size());
      log("host ", std::to_string(host->host_id), " set its passcode");
      break;
    case HostMessage::Kind::Allow:
      if (slot.waiting) admit(slot);
      break;
    case HostMessage::Kind::Deny:
      if (auto viewer = std::move(slot.waiting)) {
        slot.waiting.reset();
        refuse(viewer, TEXT_DENIED, "denied by the host");
      }
      break;
    case HostMessage::Kind::Other:
      break;
  }
}

asio::awaitable<void> Relay::Impl::viewer_message(std::shared_ptr<Peer> viewer, bool text,
                                                  std::string data) {
  if (viewer->state == Peer::State::AwaitAuth) {
    ViewerMessage m = parse_viewer_message(data);
    OPENSSL_cleanse(data.data(), data.size());
    if (!text || m.kind != ViewerMessage::Kind::Auth) {
      refuse(viewer, TEXT_BAD_REQUEST, "malformed auth");
      co_return;
    }
    start_check(viewer, m.id, std::move(m.pass));
    co_return;
  }
  if (viewer->state != Peer::State::Admitted) co_return;
  auto it = hosts.find(viewer->host_id);
  if (it == hosts.end() || !it->second.socket) co_return;
  auto host = it->second.socket;
  if (!text) {
    co_await host->forward(false, std::move(data));
  } else if (parse_viewer_message(data).kind == ViewerMessage::Kind::KeyFrame) {
    co_await host->forward(true, msg_keyframe());
  }
}

std::optional<std::pair<std::string_view, std::string_view>> Relay::Impl::cannot_check(
    const Peer& viewer, std::uint32_t id) {
  if (guard.address_blocked(viewer.client.limit_key, Clock::now())) {
    return std::pair{TEXT_TOO_MANY, std::string_view("too many failed attempts")};
  }
  auto it = hosts.find(id);
  if (it == hosts.end() || !it->second.socket) {
    return std::pair{TEXT_NOT_CONNECTED, std::string_view("computer not connected")};
  }
  if (!it->second.pass) return std::pair{TEXT_NO_PASSCODE, std::string_view("no passcode yet")};
  return std::nullopt;
}

// The attempt takes a check slot; a delayed check waits on the viewer's timer while its
// socket goes on being read, so pings are answered and a closed socket gives the slot back.
void Relay::Impl::start_check(const std::shared_ptr<Peer>& viewer, std::uint32_t id,
                              std::string pass) {
  viewer->state = Peer::State::Checking;
  viewer->host_id = id;
  viewer->timer.cancel();
  viewer->pending_pass = sha256(pass);
  OPENSSL_cleanse(pass.data(), pass.size());
  if (auto why = cannot_check(*viewer, id)) {
    refuse(viewer, why->first, why->second);
    return;
  }
  const TimePoint now = Clock::now();
  const auto slot = guard.reserve_check(id, viewer->client.limit_key, now, options.consent_timeout);
  if (!slot) {
    refuse(viewer, TEXT_TOO_MANY, "checks booked further ahead than the answer time");
    return;
  }
  viewer->check_slot = *slot;
  if (*slot <= now) {
    check(viewer);
    return;
  }
  viewer->timer.expires_at(*slot);
  viewer->timer.async_wait([this, weak = std::weak_ptr<Peer>(viewer)](beast::error_code ec) {
    auto v = weak.lock();
    if (!ec && v && v->state == Peer::State::Checking && !v->closing()) check(v);
  });
}

void Relay::Impl::check(const std::shared_ptr<Peer>& viewer) {
  give_back_slot(*viewer);
  const std::uint32_t id = viewer->host_id;
  const Digest given = *viewer->pending_pass;
  viewer->pending_pass.reset();
  if (auto why = cannot_check(*viewer, id)) {
    refuse(viewer, why->first, why->second);
    return;
  }
  HostSlot& slot = hosts[id];
  if (!digest_equal(*slot.pass, given)) {
    guard.failed(viewer->client.limit_key, id, Clock::now());
    refuse(viewer, TEXT_WRONG_PASSCODE, "wrong passcode");
    return;
  }
  guard.succeeded(id);
  if (auto old = std::move(slot.waiting)) {
    slot.waiting.reset();
    refuse(old, TEXT_REPLACED, "a newer request replaced it");
  }
  slot.waiting = viewer;
  viewer->state = Peer::State::Waiting;
  announce(slot);
  log("viewer ", viewer->client.ip, " waits for host ", std::to_string(id));
}

void Relay::Impl::give_back_slot(Peer& viewer) {
  if (!viewer.check_slot) return;
  guard.release(viewer.host_id, viewer.client.limit_key, *viewer.check_slot);
  viewer.check_slot.reset();
}

void Relay::Impl::consent_expired(const std::shared_ptr<Peer>& viewer) {
  if (viewer->state != Peer::State::Waiting) return;
  auto it = hosts.find(viewer->host_id);
  if (it == hosts.end() || it->second.waiting != viewer) return;
  HostSlot& slot = it->second;
  slot.waiting.reset();
  refuse(viewer, TEXT_NO_ANSWER, "the host did not answer");
  if (slot.socket && !slot.admitted) say(*slot.socket, msg_left());
}

}  // namespace tovalin::relay
