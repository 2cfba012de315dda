#pragma once

// What the parts of the relay link share: short names, the failure texts, and how a
// step of a session (registration, opening) ends.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <string>

#include "net/relay_link.hpp"

namespace tovalin::link {

namespace asio = boost::asio;
using boost::system::error_code;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

inline constexpr const char* UNREACHABLE_PREFIX = "сервер недоступен: ";
inline constexpr const char* REJECTED_PREFIX = "регистрация отклонена: ";
inline constexpr const char* NO_CONNECTION_PREFIX = "нет соединения: ";

struct Failure {
  std::string text;
};

// A step that did not lead on: the session ends with `result`, which is nullopt when a
// settings change made the step pointless.
struct SessionEnd {
  LinkResult result;
};
using Step = std::optional<SessionEnd>;

// The status as its number, a space and its standard reason phrase.
std::string status_line(long status);

}  // namespace tovalin::link
