// Viewer input events: decoding and injection into a recording injector.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "agent/input.hpp"
#include "platform/fake/fake_input_injector.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovalin;
  Ev::deserialize(std::string_view(reinterpret_cast<const char*>(data), size));
  auto log = std::make_shared<InputLog>();
  {
    FakeInputInjector injector(log, {1920, 1080});
    InputState state = initial_input_state(injector.screen_size());
    // The whole input as one message, then split at each newline as a stream of them.
    handle_input_message(injector, state, std::span(data, size));
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i) {
      if (i == size || data[i] == '\n') {
        handle_input_message(injector, state, std::span(data + start, i - start));
        start = i + 1;
      }
    }
  }
  return 0;
}
