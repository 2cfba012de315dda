// T_FILE messages: parsing and the cleaning of the received name.

#include <cstddef>
#include <cstdint>
#include <span>

#include "agent/received_files.hpp"
#include "common/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovalin;
  const auto parsed = parse_file_message(std::span(data, size));
  if (!parsed) return 0;
  if (3 + parsed->name.size() + parsed->contents.size() != size) __builtin_trap();
  const std::string name = clean_file_name(parsed->name);
  // The name must stay one component of the target folder, whatever was sent.
  if (name.empty() || name == "." || name == "..") __builtin_trap();
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) __builtin_trap();
  if (name.find('\0') != std::string::npos || !utf8::valid(name)) __builtin_trap();
  std::size_t pos = 0, chars = 0;
  while (pos < name.size() && utf8::next(name, pos)) ++chars;
  if (chars > MAX_NAME_CHARS + 1) __builtin_trap();
  return 0;
}
