#include "control/qr.h"

#include <gtest/gtest.h>

namespace tavlin::control {
namespace {

// Width and height from the PNG's IHDR chunk.
std::pair<uint32_t, uint32_t> pngSize(const std::string& png) {
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  return {be32(16), be32(20)};
}

TEST(QR, AddressCodeIs256SquareWhenItFits) {
  auto png = renderQR("https://music.example.com", {.minSide = 256});
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  EXPECT_EQ(pngSize(*png), std::make_pair(256u, 256u));
}

TEST(QR, LargestAddressCodeStillFits256) {
  // Even the largest code (177 modules and the quiet zone) fits at one pixel per module.
  auto png = renderQR(std::string(2300, 'a'), {.minSide = 256});
  ASSERT_TRUE(png);
  EXPECT_EQ(pngSize(*png), std::make_pair(256u, 256u));
}

TEST(QR, ModuleScaledCodeIsEightPixelsPerModule) {
  auto png = renderQR("x", {.modulePixels = 8});
  ASSERT_TRUE(png);
  // version 1 (21 modules) and a four-module quiet zone on each side
  EXPECT_EQ(pngSize(*png), std::make_pair(29u * 8, 29u * 8));
}

TEST(QR, TooLongContentIsRecognisable) {
  auto png = renderQR(std::string(5000, 'a'), {.minSide = 256});
  ASSERT_FALSE(png);
  EXPECT_TRUE(is(png.error(), ErrQRTooLong));
}

}  // namespace
}  // namespace tavlin::control
