// The settings file reader and the host_save patch reader on arbitrary bytes.
// Besides not crashing: a record that was read writes back to a text that reads as
// the same record, and a patch is accepted only when the text is valid JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_text.hpp"
#include "common/utf8.hpp"
#include "net/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = tovalin::parse_settings(text)) {
    if (tovalin::parse_settings(tovalin::format_settings(*c)) != c) std::abort();
  }
  const auto patch = tovalin::parse_patch(text);
  if (std::holds_alternative<tovalin::Patch>(patch)) {
    if (!tovalin::parse_json(text)) std::abort();
    const auto& p = std::get<tovalin::Patch>(patch);
    if (p.server && !tovalin::utf8::valid(tovalin::clean_server(*p.server))) std::abort();
  } else if (std::get<std::string>(patch).find(" at line ") == std::string::npos) {
    std::abort();
  }
  return 0;
}
