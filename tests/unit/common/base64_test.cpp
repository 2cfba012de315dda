/*
 * Checks base64 in the standard alphabet with '=' padding. Known encodings of 0 to 6 bytes and a
 * round trip of all 256 byte values must succeed. Missing or excess padding, whitespace, non-zero
 * leftover bits, URL-safe characters and padding before the end must all be refused.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace tovalin {
namespace {

TEST(Base64, EncodesWithPaddingAndRoundTrips) {
  const struct {
    const char* plain;
    const char* coded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(to_bytes(c.plain)), c.coded);
    auto back = base64_decode(c.coded);
    ASSERT_TRUE(back) << c.coded;
    EXPECT_EQ(as_text(*back), c.plain);
  }
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, RejectsEverythingThatIsNotStrictPaddedStandard) {
  for (const char* bad : {"Zg", "Zg=", "Zm9v\n", "Zm 9v", "Zm9v====", "Zh==", "Zm8-", "Zm8_",
                          "=Zm9", "Zg==Zg==", "Zm9vYmFy\r\n"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace tovalin
