// Admission and pairing: the passcode check with its guessing limits, the host's answer, and
// what each side hears when the other comes or goes.

#include <openssl/crypto.h>

#include <climits>

#include "protocol.hpp"
#include "relay_impl.hpp"

namespace tovalin::relay {

using namespace std::chrono_literals;

namespace {

// How long a peer dropped as too slow has to take its "error" before it is cut off.
constexpr auto SLOW_CLOSE_GRACE = 5s;

}  // namespace

void Relay::Impl::say(Peer& peer, std::string text) {
  peer.send_text(std::move(text), msg_error(TEXT_TOO_SLOW));
}

// Each pointer is moved out and reset before its viewer is told "bye", so the slot no longer
// refers to a viewer that is closing; cancelling consent keeps a pending consent_expired from
// acting on it.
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

// hosts[id] creates the slot on first use. A second connection for the same ID takes over, ending
// the old socket and both its viewers, so no viewer carries over to the new host connection.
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

// The handler holds only a weak pointer, so the timer never keeps a closed peer alive. It refuses
// only while the viewer is still in AwaitAuth, because start_check cancels this timer and reuses
// it.
void Relay::Impl::viewer_connected(const std::shared_ptr<Peer>& viewer) {
  viewer->timer.expires_after(options.auth_timeout);
  viewer->timer.async_wait([this, weak = std::weak_ptr<Peer>(viewer)](beast::error_code ec) {
    auto v = weak.lock();
    if (ec || !v || v->state != Peer::State::AwaitAuth) return;
    refuse(v, TEXT_AUTH_TIMEOUT, "no auth in time");
  });
}

// A peer already Done is left alone, so a refused or closed peer is not failed twice; otherwise it
// gets the too-slow error with a five-second grace and leaves its slot as slow.
void Relay::Impl::drop_slow(const std::shared_ptr<Peer>& peer) {
  if (peer->state == Peer::State::Done) return;
  peer->fail(msg_error(TEXT_TOO_SLOW), SLOW_CLOSE_GRACE);
  peer_closed(peer, true);
}

void Relay::Impl::peer_closed(const std::shared_ptr<Peer>& peer, bool slow) {
  peer->consent.cancel();
  peer->timer.cancel();
  // A viewer still queued for its check leaves as having given up, which the guard is told through
  // stop_waiting.
  if (peer->queued) {
    leave_queue(*peer, true);
    log("viewer ", peer->client.ip, " gave up before its check for host ",
        std::to_string(peer->host_id));
  }
  auto it = hosts.find(peer->host_id);
  // hosts.find never creates a slot here, so a peer whose ID has none is only marked Done.
  if (it == hosts.end()) {
    peer->state = Peer::State::Done;
    return;
  }
  HostSlot& slot = it->second;
  const std::string name = std::to_string(peer->host_id);
  if (peer->role == Peer::Role::Host) {
    // Only the slot's current socket tears it down; a host connection already replaced must not
    // end the new connection's viewers.
    if (slot.socket == peer) {
      slot.socket.reset();
      end_viewers(slot);
      host_seen(peer->host_id);
      log("host ", name, slow ? " dropped: too slow" : " offline");
    }
  } else if (slot.waiting == peer) {
    slot.waiting.reset();
    // "left" makes the host drop its media session, so it is not sent while another
    // viewer is admitted.
    if (slot.socket && !slot.admitted) say(*slot.socket, msg_left());
    log("viewer ", peer->client.ip, " gave up waiting for host ", name);
  } else if (slot.admitted == peer) {
    slot.admitted.reset();
    if (slow) {
      log("viewer ", peer->client.ip, " dropped from host ", name, ": too slow");
    } else {
      log("viewer ", peer->client.ip, " left host ", name);
    }
    // "left" goes to the host only while it is still connected.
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
  // The viewer is marked Done first, so its timers and closing handlers find nothing more to do.
  viewer->state = Peer::State::Done;
  viewer->consent.cancel();
  say(*viewer, msg_error(text));
  viewer->close_after_queue();
  // The line reads "viewer <ip> refused[ for host <id>]: <why>", the shape the bench matches by
  // prefix and reads after ": ". An ID of zero is not named.
  std::string line = "viewer " + viewer->client.ip + " refused";
  if (viewer->host_id) line += " for host " + std::to_string(viewer->host_id);
  log(line, ": ", why);
}

void Relay::Impl::admit(HostSlot& slot) {
  auto viewer = std::move(slot.waiting);
  slot.waiting.reset();
  viewer->consent.cancel();
  // A host has at most one admitted viewer, so any earlier one is sent "bye" and closed before the
  // newcomer takes its place.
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
  // When this fires, consent_expired itself checks that the viewer is still the slot's waiting
  // one, so an allow, deny or replacement that came first makes it do nothing.
  viewer->consent.expires_after(options.consent_timeout);
  viewer->consent.async_wait([this, weak = std::weak_ptr<Peer>(viewer)](beast::error_code ec) {
    auto v = weak.lock();
    if (!ec && v) consent_expired(v);
  });
}

void Relay::Impl::host_message(const std::shared_ptr<Peer>& host, bool text, std::string data) {
  if (host->state != Peer::State::Host) return;
  HostSlot& slot = hosts[host->host_id];
  // Binary frames from the host go only to the admitted viewer and are dropped when there is none.
  if (!text) {
    if (slot.admitted) slot.admitted->pass_on(false, std::move(data));
    return;
  }
  HostMessage m = parse_host_message(data);
  switch (m.kind) {
    case HostMessage::Kind::SetPass:
      // Only the SHA-256 digest is kept; the plaintext in the parsed message and in the raw frame
      // is wiped with OPENSSL_cleanse.
      slot.pass = sha256(m.pass);
      OPENSSL_cleanse(m.pass.data(), m.pass.size());
      OPENSSL_cleanse(data.data(), data.size());
      log("host ", std::to_string(host->host_id), " set its passcode");
      break;
    case HostMessage::Kind::Allow:
      // An allow or deny with nobody waiting is ignored, so a late answer after the viewer left or
      // timed out changes nothing.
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

void Relay::Impl::viewer_message(const std::shared_ptr<Peer>& viewer, bool text,
                                  std::string data) {
  if (viewer->state == Peer::State::AwaitAuth) {
    ViewerMessage m = parse_viewer_message(data);
    // The raw frame holds the passcode, so it is wiped right after parsing, whatever it contained.
    OPENSSL_cleanse(data.data(), data.size());
    if (!text || m.kind != ViewerMessage::Kind::Auth) {
      refuse(viewer, TEXT_BAD_REQUEST, "malformed auth");
      return;
    }
    start_check(viewer, m.id, std::move(m.pass));
    return;
  }
  if (viewer->state != Peer::State::Admitted) return;
  auto it = hosts.find(viewer->host_id);
  if (it == hosts.end() || !it->second.socket) return;
  auto& host = it->second.socket;
  if (!text) {
    host->pass_on(false, std::move(data));
  } else if (parse_viewer_message(data).kind == ViewerMessage::Kind::KeyFrame) {
    host->pass_on(true, msg_keyframe());
  }
}

std::optional<std::pair<std::string_view, std::string_view>> Relay::Impl::cannot_check(
    const Peer& viewer, std::uint32_t id) {
  // The checks run in priority order: a blocked address first, then a missing host, then a missing
  // passcode. Each case gives the viewer's error text and the reason for the log.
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

// An attempt whose ID is not due for a check waits in the ID's queue, while its socket goes on
// being read, so pings are answered and a closed socket leaves the queue. It waits no longer
// than the host would have to answer.
void Relay::Impl::start_check(const std::shared_ptr<Peer>& viewer, std::uint32_t id,
                              std::string pass) {
  viewer->state = Peer::State::Checking;
  viewer->serving(true);
  viewer->host_id = id;
  // This stops the auth deadline; the same timer is reused below as the queue deadline.
  viewer->timer.cancel();
  viewer->pending_pass = sha256(pass);
  OPENSSL_cleanse(pass.data(), pass.size());
  // A refusal here comes before any check, so nothing is recorded as a failure.
  if (auto why = cannot_check(*viewer, id)) {
    refuse(viewer, why->first, why->second);
    return;
  }
  const TimePoint now = Clock::now();
  const TimePoint due = guard.next_check(id, viewer->client.limit_key, now);
  auto found = check_queues.find(id);
  CheckQueue* queue = found == check_queues.end() ? nullptr : found->second.get();
  // The check runs at once only when it is due and nobody is queued, so a newcomer cannot pass
  // ahead of queued attempts; run_queue decides among them.
  if (due <= now && (!queue || queue->waiting.empty())) {
    check(viewer);
    return;
  }
  // For example, with a 60 s consent timeout, an attempt whose check is 90 s away is refused at
  // once rather than queued.
  if (due - now > options.consent_timeout) {
    refuse(viewer, TEXT_TOO_MANY, "next check further off than the answer time");
    return;
  }
  if (!queue) queue = (check_queues[id] = std::make_unique<CheckQueue>(ioc)).get();
  // The place that guard.wait gives is stored with the entry and breaks ties between equal
  // standings in run_queue.
  queue->waiting.push_back({viewer, guard.wait(viewer->client.limit_key, id, now)});
  viewer->queued = true;
  viewer->timer.expires_after(options.consent_timeout);
  viewer->timer.async_wait([this, weak = std::weak_ptr<Peer>(viewer)](beast::error_code ec) {
    auto v = weak.lock();
    // The queued flag covers a firing that was already under way when the viewer left the queue.
    if (ec || !v || !v->queued) return;
    leave_queue(*v);
    refuse(v, TEXT_TOO_MANY, "not checked within the answer time");
  });
  arm_queue(id, due);
}

// One timer per queue, set to the earliest due time: a timer already armed for no later than due
// is kept, and an earlier due resets it, which cancels the pending wait so its handler returns on
// the error.
void Relay::Impl::arm_queue(std::uint32_t id, TimePoint due) {
  auto& queue = check_queues[id];
  if (queue->armed && queue->timer.expiry() <= due) return;
  queue->armed = true;
  queue->timer.expires_at(due);
  queue->timer.async_wait([this, id](beast::error_code ec) {
    if (ec) return;
    // armed is cleared before run_queue, so run_queue may re-arm the queue or erase it once empty.
    check_queues[id]->armed = false;
    run_queue(id);
  });
}

// Checks the best placed waiting attempt among those due, and arms for the next.
void Relay::Impl::run_queue(std::uint32_t id) {
  // The loop checks one attempt per pass and repeats, so every attempt due now is handled before
  // waiting again.
  for (;;) {
    auto it = check_queues.find(id);
    if (it == check_queues.end()) return;
    auto& waiting = it->second->waiting;
    std::erase_if(waiting, [](const CheckQueue::Waiting& w) {
      auto v = w.peer.lock();
      return !v || !v->queued;
    });
    if (waiting.empty()) {
      // An empty queue is removed only when no timer is armed for it.
      if (!it->second->armed) check_queues.erase(it);
      return;
    }
    // An address without failures on the ID may be due before the others. Of equals the
    // latest placed goes first: waiting longer never helps, so whoever queues ahead of a
    // newcomer gains nothing by it.
    const TimePoint now = Clock::now();
    auto best = waiting.end();
    int best_standing = INT_MAX;
    TimePoint earliest = TimePoint::max();
    for (auto w = waiting.begin(); w != waiting.end(); ++w) {
      const auto v = w->peer.lock();
      const std::string& key = v->client.limit_key;
      const TimePoint due = guard.next_check(id, key, now);
      if (due > now) {
        earliest = std::min(earliest, due);
        continue;
      }
      const int standing = guard.standing(key, id, now);
      // A lower standing wins outright, e.g. 0 beats 2. Among equals, >= lets the later place win.
      if (standing < best_standing || (standing == best_standing && w->place >= best->place)) {
        best = w;
        best_standing = standing;
      }
    }
    // If nothing is due yet, the queue waits until the earliest due time found.
    if (best == waiting.end()) {
      arm_queue(id, earliest);
      return;
    }
    auto viewer = best->peer.lock();
    leave_queue(*viewer);
    check(viewer);
  }
}

void Relay::Impl::leave_queue(Peer& viewer, bool gave_up) {
  // The queued flag makes a second call a no-op. gave_up is true only from peer_closed, and it is
  // passed to the guard.
  if (!viewer.queued) return;
  viewer.queued = false;
  viewer.timer.cancel();
  guard.stop_waiting(viewer.client.limit_key, viewer.host_id, Clock::now(), gave_up);
  if (auto it = check_queues.find(viewer.host_id); it != check_queues.end()) {
    std::erase_if(it->second->waiting, [&](const CheckQueue::Waiting& w) {
      auto v = w.peer.lock();
      return !v || v.get() == &viewer;
    });
  }
}

void Relay::Impl::check(const std::shared_ptr<Peer>& viewer) {
  const std::uint32_t id = viewer->host_id;
  // The digest is taken and cleared, so it is not kept after this single check.
  const Digest given = *viewer->pending_pass;
  viewer->pending_pass.reset();
  // The same conditions are checked again, since while queued the host may have gone or the
  // address may have become blocked.
  if (auto why = cannot_check(*viewer, id)) {
    refuse(viewer, why->first, why->second);
    return;
  }
  HostSlot& slot = hosts[id];
  if (!digest_equal(*slot.pass, given)) {
    // A failure is recorded against both the address key and the ID.
    guard.failed(viewer->client.limit_key, id, Clock::now());
    refuse(viewer, TEXT_WRONG_PASSCODE, "wrong passcode");
    return;
  }
  guard.succeeded(id);
  // A newer right passcode replaces an older one still waiting for the host's answer, and the
  // older one is refused as replaced.
  if (auto old = std::move(slot.waiting)) {
    slot.waiting.reset();
    refuse(old, TEXT_REPLACED, "a newer request replaced it");
  }
  slot.waiting = viewer;
  viewer->state = Peer::State::Waiting;
  announce(slot);
  log("viewer ", viewer->client.ip, " waits for host ", std::to_string(id));
}

void Relay::Impl::consent_expired(const std::shared_ptr<Peer>& viewer) {
  if (viewer->state != Peer::State::Waiting) return;
  auto it = hosts.find(viewer->host_id);
  if (it == hosts.end() || it->second.waiting != viewer) return;
  HostSlot& slot = it->second;
  slot.waiting.reset();
  refuse(viewer, TEXT_NO_ANSWER, "the host did not answer");
  // As in peer_closed, "left" is sent only when no viewer is admitted, because it makes the host
  // drop its media session.
  if (slot.socket && !slot.admitted) say(*slot.socket, msg_left());
}

}  // namespace tovalin::relay
