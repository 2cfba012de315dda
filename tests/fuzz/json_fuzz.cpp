/*
 * Hands every input whole to the JSON text parser and ignores its result.
 */
#include <cstddef>
#include <cstdint>

#include "common/json_text.hpp"
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  tovalin::parse_json(std::string_view((const char*)d, n));
  return 0;
}
