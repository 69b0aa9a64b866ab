// Fonts: every face is baked at the sizes the screens use (in pixels for the current scale) into
// one ImGui atlas; other sizes draw the nearest larger bake scaled down. The atlas is uploaded as
// a one-channel texture and its CPU copy freed, which keeps the window's memory small.
#include "tovek/theme.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tovek/assets.h"

namespace tovek::ui {
namespace {

// Text sizes in sp that the screens draw, per face.
constexpr float kSansSizes[] = {11, 12, 13, 14, 15, 16, 18, 22, 26};
constexpr float kOtherSizes[] = {14};
constexpr float kMonoSizes[] = {12, 14};
constexpr float kMonoBoldSizes[] = {26};

// Latin with Latin-1 and Extended-A, Greek, Cyrillic, and the punctuation the texts use
// (dashes, quotes, bullet, ellipsis).
constexpr ImWchar kSansRanges[] = {0x0020, 0x017F, 0x0370, 0x03FF, 0x0400, 0x045F, 0x2013, 0x2014,
                                   0x2018, 0x201E, 0x2022, 0x2022, 0x2026, 0x2026, 0};
constexpr ImWchar kMonoRanges[] = {0x0020, 0x017F, 0x2026, 0x2026, 0};

// The dismiss cross is not in the fonts: it is drawn into the atlas as a glyph of its own.
constexpr ImWchar kCross = 0x2715;

struct FaceData {
  Face face;
  const unsigned char* data;
  size_t size;
  const ImWchar* ranges;
  const float* sizes;
  size_t count;
};

}  // namespace

Result<Image> decodePNG(const uint8_t* data, size_t size) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data, size)) {
    return Error::New(std::string("decode png: ") + img.message);
  }
  img.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return Error::New("decode png: " + msg);
  }
  return out;
}

Result<std::unique_ptr<Theme>> newTheme() {
  auto logo = decodePNG(assets::kLogoPng, assets::kLogoPngSize);
  if (!logo) return Error::Wrap("logo", logo.error());
  if (logo->width != 64 || logo->height != 64) return Error::New("logo: not a 64x64 image");
  std::unique_ptr<Theme> th(new Theme());
  th->logoImage_ = std::move(*logo);
  return th;
}

Theme::~Theme() {
  if (fontTexName_) glDeleteTextures(1, &fontTexName_);
  if (logoTexName_) glDeleteTextures(1, &logoTexName_);
}

Error Theme::Build(float scale) {
  const FaceData faces[] = {
      {Face::Regular, assets::kSansRegular, assets::kSansRegularSize, kSansRanges, kSansSizes, std::size(kSansSizes)},
      {Face::SemiBold, assets::kSansSemiBold, assets::kSansSemiBoldSize, kSansRanges, kSansSizes,
       std::size(kSansSizes)},
      {Face::Bold, assets::kSansBold, assets::kSansBoldSize, kSansRanges, kOtherSizes, std::size(kOtherSizes)},
      {Face::Italic, assets::kSansItalic, assets::kSansItalicSize, kSansRanges, kOtherSizes, std::size(kOtherSizes)},
      {Face::Mono, assets::kMonoRegular, assets::kMonoRegularSize, kMonoRanges, kMonoSizes, std::size(kMonoSizes)},
      {Face::MonoBold, assets::kMonoBold, assets::kMonoBoldSize, kMonoRanges, kMonoBoldSizes,
       std::size(kMonoBoldSizes)},
  };

  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  atlas->Clear();
  atlas->Flags |= ImFontAtlasFlags_NoMouseCursors;
  baked_.clear();
  struct CrossRect {
    int id;
    float px;
  };
  std::vector<CrossRect> crosses;
  for (const FaceData& f : faces) {
    for (size_t i = 0; i < f.count; ++i) {
      float px = std::round(f.sizes[i] * scale);
      ImFontConfig cfg;
      cfg.FontDataOwnedByAtlas = false;  // the arrays are static
      cfg.OversampleH = scale >= 2 ? 1 : 2;
      cfg.OversampleV = 1;
      ImFont* font = atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(f.data), static_cast<int>(f.size), px,
                                                 &cfg, f.ranges);
      if (!font) return Error::New("load built-in font");
      baked_.push_back({f.face, px, font});
      if (f.face != Face::Mono && f.face != Face::MonoBold) {
        int side = static_cast<int>(std::round(px * 0.62f));
        int id = atlas->AddCustomRectFontGlyph(font, kCross, side, side, px * 0.8f,
                                               ImVec2{px * 0.09f, std::round((px - side) * 0.55f)});
        crosses.push_back({id, px});
      }
    }
  }
  if (!atlas->Build()) return Error::New("build font atlas");

  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  atlas->GetTexDataAsAlpha8(&pixels, &w, &h);
  for (const CrossRect& c : crosses) {
    const ImFontAtlasCustomRect* r = atlas->GetCustomRectByIndex(c.id);
    float n = r->Width, thick = std::max(1.2f, c.px * 0.1f);
    for (int y = 0; y < r->Height; ++y) {
      for (int x = 0; x < r->Width; ++x) {
        // Distance from the pixel centre to either diagonal, anti-aliased over one pixel.
        float px = x + 0.5f, py = y + 0.5f;
        float d1 = std::fabs(px - py) / std::sqrt(2.f);
        float d2 = std::fabs(px + py - n) / std::sqrt(2.f);
        float cover = std::clamp(thick / 2 + 0.5f - std::min(d1, d2), 0.f, 1.f);
        pixels[(r->Y + y) * w + (r->X + x)] = static_cast<unsigned char>(cover * 255);
      }
    }
  }

  if (!fontTexName_) glGenTextures(1, &fontTexName_);
  glBindTexture(GL_TEXTURE_2D, fontTexName_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, pixels);
  // White glyphs whose coverage is the alpha: what ImGui's shader expects from its RGBA atlas.
  const GLint swizzle[] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
  glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
  atlas->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(fontTexName_)));
  atlas->ClearTexData();

  if (!logoTexName_) {
    glGenTextures(1, &logoTexName_);
    glBindTexture(GL_TEXTURE_2D, logoTexName_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, logoImage_.width, logoImage_.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 logoImage_.rgba.data());
    logoTex_ = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(logoTexName_));
  }
  scale_ = scale;
  return {};
}

ImFont* Theme::font(Face face, float px) const {
  ImFont* best = nullptr;
  ImFont* largest = nullptr;
  float bestPx = 0, largestPx = 0;
  for (const Baked& b : baked_) {
    if (b.face != face) continue;
    if (b.px >= px - 0.01f && (!best || b.px < bestPx)) best = b.font, bestPx = b.px;
    if (!largest || b.px > largestPx) largest = b.font, largestPx = b.px;
  }
  if (best) return best;
  if (largest) return largest;
  return ImGui::GetFont();
}

}  // namespace tovek::ui
