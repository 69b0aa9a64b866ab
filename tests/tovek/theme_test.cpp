/*
 * Checks that the built-in logo decodes and builds a theme, that bad image data gives an error
 * with a fixed prefix, and that alpha() leaves the colour channels alone.
 */
#include "tovek/theme.h"

#include <gtest/gtest.h>

#include "tovek/assets.h"

namespace tovek::ui {
namespace {

TEST(Theme, BuiltInLogoDecodesToA64SquareWithTransparentCorners) {
  auto logo = decodePNG(assets::kLogoPng, assets::kLogoPngSize);
  ASSERT_TRUE(logo) << logo.error().Message();
  ASSERT_EQ(logo->width, 64);
  ASSERT_EQ(logo->height, 64);
  // Four bytes per pixel, row by row, alpha last: (32, 52) is byte (52 * 64 + 32) * 4 + 3 = 13443.
  auto alphaAt = [&](int x, int y) { return logo->rgba[(static_cast<size_t>(y) * 64 + x) * 4 + 3]; };
  EXPECT_EQ(alphaAt(0, 0), 0);
  EXPECT_EQ(alphaAt(63, 63), 0);
  EXPECT_EQ(alphaAt(32, 52), 255);
  EXPECT_TRUE(newTheme());
}

TEST(Theme, BrokenImagesAreRefused) {
  // 60 bytes keep the whole PNG signature and header (33 bytes), so the decoder has to notice the
  // cut later on.
  const std::string truncated(reinterpret_cast<const char*>(assets::kLogoPng), 60);
  const std::string cases[] = {"", "not a png at all", truncated};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    auto img = decodePNG(reinterpret_cast<const uint8_t*>(cases[i].data()), cases[i].size());
    ASSERT_FALSE(img);
    EXPECT_TRUE(img.error().Message().starts_with("decode png: ")) << img.error().Message();
  }
}

TEST(Theme, AlphaReplacesOnlyTheAlpha) {
  EXPECT_EQ(alpha(accentColor, 96), IM_COL32(0xE0, 0x38, 0x3E, 96));
  EXPECT_EQ(alpha(errColor, 34), IM_COL32(0xF0, 0x47, 0x4D, 34));
  // Going through alpha 0 must not lose the colour.
  EXPECT_EQ(alpha(alpha(okColor, 0), 255), okColor);
}

}  // namespace
}  // namespace tovek::ui
