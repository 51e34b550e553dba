// Bytes carried in a channel message (the live view's frames): base64 there and back.
#include <gtest/gtest.h>

#include <string>

#include "channel.h"

namespace {

std::string encoded(const std::string& bytes) {
  return sim::toBase64({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

TEST(Base64, TheStandardsVectorsBothWays) {
  // The last case gives its length, 3, because its bytes begin with a NUL, at which a plain C
  // string would end.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(encoded(bytes), text);
    EXPECT_EQ(sim::fromBase64(text), bytes) << text;
  }
  std::string every;
  // 7 is odd, so i * 7 modulo 256 takes every byte value once in each run of 256. The 769 bytes
  // are 256 whole groups of three and one byte over, so the padding is exercised too.
  for (int i = 0; i < 256 * 3 + 1; ++i) every += char(i * 7);
  EXPECT_EQ(sim::fromBase64(encoded(every)), every);
}

TEST(Base64, TextThatIsNotBase64ReadsAsNothing) {
  for (const char* text : {"Zg=", "Zm9", "Zm9v!A==", "Zg==Zm9v", "Z===", "=Zg=", "Zm 9", "Zm9\n"})
    EXPECT_EQ(sim::fromBase64(text), std::nullopt) << text;
}

}  // namespace
