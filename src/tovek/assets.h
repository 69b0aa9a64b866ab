// Files built into the tovek program: the logo and the font collection. The byte arrays are
// generated at build time from src/tovek/assets/ and the Debian font packages.
#pragma once

#include <cstddef>

namespace tovek::assets {

extern const unsigned char kLogoPng[];
extern const std::size_t kLogoPngSize;
// Proportional family (Open Sans, Apache License 2.0).
extern const unsigned char kSansRegular[];
extern const std::size_t kSansRegularSize;
extern const unsigned char kSansSemiBold[];
extern const std::size_t kSansSemiBoldSize;
extern const unsigned char kSansBold[];
extern const std::size_t kSansBoldSize;
extern const unsigned char kSansItalic[];
extern const std::size_t kSansItalicSize;
// Monospaced family (DejaVu Sans Mono, Bitstream Vera licence).
extern const unsigned char kMonoRegular[];
extern const std::size_t kMonoRegularSize;
extern const unsigned char kMonoBold[];
extern const std::size_t kMonoBoldSize;

}  // namespace tovek::assets
