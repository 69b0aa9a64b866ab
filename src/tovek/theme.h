// The look of the tovek window: palette, fonts built into the program, and the logo.
//
// Owned by the window (`Run`); used on the window thread only. `newTheme` decodes the built-in
// logo and describes the fonts; `Theme::Build` bakes the fonts for the window's content scale
// and uploads the font atlas and the logo as OpenGL textures (it needs the window's GL context
// current and an ImGui context).
#pragma once

#include <imgui.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"

namespace tovek::ui {

// Colours as ImGui packs them (ABGR in memory). All opaque.
constexpr ImU32 rgb(uint32_t hex) {
  return IM_COL32((hex >> 16) & 0xFF, (hex >> 8) & 0xFF, hex & 0xFF, 0xFF);
}

inline constexpr ImU32 bgColor = rgb(0x0F1013);
inline constexpr ImU32 cardColor = rgb(0x17191E);
inline constexpr ImU32 fieldColor = rgb(0x0B0C0E);
inline constexpr ImU32 raisedColor = rgb(0x23262D);
inline constexpr ImU32 borderColor = rgb(0x262931);
inline constexpr ImU32 textColor = rgb(0xECEEF2);
inline constexpr ImU32 mutedColor = rgb(0x9097A4);
inline constexpr ImU32 accentColor = rgb(0xE0383E);
inline constexpr ImU32 okColor = rgb(0x3ECF6E);
inline constexpr ImU32 warnColor = rgb(0xF0A93B);
inline constexpr ImU32 errColor = rgb(0xF0474D);
inline constexpr ImU32 whiteColor = rgb(0xFFFFFF);

inline constexpr std::array<ImU32, 8> avatarColors = {
    rgb(0x3B6FD4), rgb(0x8A55D4), rgb(0xD4558F), rgb(0xD47A3B),
    rgb(0x3BA3A3), rgb(0x5F9E3B), rgb(0xB0433F), rgb(0xA08A2E),
};

// The colour with its alpha replaced (0..255).
constexpr ImU32 alpha(ImU32 c, uint8_t a) {
  return (c & ~IM_COL32_A_MASK) | (static_cast<ImU32>(a) << IM_COL32_A_SHIFT);
}

// Faces of the built-in font collection: a proportional sans-serif family and a monospaced one.
enum class Face { Regular, SemiBold, Bold, Italic, Mono, MonoBold };

// Base text size in sp.
inline constexpr float kTextSize = 14;

// A decoded RGBA image, rows top to bottom, 4 bytes per pixel.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// Decodes a PNG held in memory into RGBA.
Result<Image> decodePNG(const uint8_t* data, size_t size);

class Theme {
 public:
  Theme(const Theme&) = delete;
  Theme& operator=(const Theme&) = delete;
  ~Theme();

  // Bakes the fonts for `scale` pixels per dp into the current ImGui context's atlas and uploads
  // the textures. Call again when the window's content scale changes. Needs the GL context.
  Error Build(float scale);
  float scale() const { return scale_; }

  // The baked font of `face` closest to `px` pixels (never smaller when one is larger); draw it
  // at `px` to get the exact size.
  ImFont* font(Face face, float px) const;
  ImTextureID logo() const { return logoTex_; }

 private:
  friend Result<std::unique_ptr<Theme>> newTheme();
  Theme() = default;

  struct Baked {
    Face face;
    float px;
    ImFont* font;
  };

  Image logoImage_;
  float scale_ = 0;
  std::vector<Baked> baked_;  // sorted by face, then size
  unsigned int fontTexName_ = 0;
  unsigned int logoTexName_ = 0;
  ImTextureID logoTex_ = nullptr;
};

// The theme: decodes the built-in logo (failing when it does not decode) and prepares the fonts.
Result<std::unique_ptr<Theme>> newTheme();

}  // namespace tovek::ui
