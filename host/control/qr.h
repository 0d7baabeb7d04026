// QR codes as PNG images (medium error correction).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavlin::control {

// The text did not fit in any QR code.
extern const Error ErrQRTooLong;

struct QRImage {
  // With minSide: the image is at least this many pixels square (larger only if the code needs
  // more than one pixel per module); otherwise each module is modulePixels wide.
  int minSide = 0;
  int modulePixels = 0;
};

// The code with its four-module quiet zone, centred, as a PNG.
Result<std::string> renderQR(std::string_view text, const QRImage& image);

}  // namespace tavlin::control
