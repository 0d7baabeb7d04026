/*
 * Turns text into a greyscale PNG held in memory. renderQR has libqrencode build the module
 * matrix, works out scale and margins, and paints the dark modules into a white pixel buffer.
 * encodePng then hands that buffer to libpng row by row, and appendPng collects the output in a
 * string.
 */
#include "control/qr.h"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <vector>

namespace tavlin::control {

const Error ErrQRTooLong = newError("content too long for a QR code");

namespace {

constexpr int kQuietZone = 4;

struct QRDeleter {
  void operator()(QRcode* c) const { QRcode_free(c); }
};

void appendPng(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// Kept apart from the caller so that no local changes between setjmp and a libpng error.
Result<std::string> encodePng(const std::vector<png_byte>& pixels, const int side) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    // Accepts null pointers, so it covers a failure of either create call.
    png_destroy_write_struct(&png, &info);
    return fail(newError("png: out of memory"));
  }
  // A libpng error in a later call jumps back here with a non-zero value, so both structs are
  // freed on that path too.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail(newError("png: encoding failed"));
  }
  png_set_write_fn(png, &out, appendPng, nullptr);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y) png_write_row(png, pixels.data() + static_cast<size_t>(y) * side);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

Result<std::string> renderQR(std::string_view text, const QRImage& image) {
  // The C encoder needs a terminating null, which a string_view does not promise.
  const std::string content(text);
  std::unique_ptr<QRcode, QRDeleter> code(QRcode_encodeString8bit(content.c_str(), 0, QR_ECLEVEL_M));
  if (!code) return fail(ErrQRTooLong);

  const int modules = code->width + 2 * kQuietZone;
  int scale = image.modulePixels;
  int side = modules * scale;
  if (image.minSide > 0) {
    // With minSide 256 and 29 modules the scale is 256 / 29 = 8. The code covers 232 pixels and
    // the side stays 256.
    scale = std::max(1, image.minSide / modules);
    side = std::max(image.minSide, modules * scale);
  }
  // Continuing that example, (256 - 232) / 2 + 4 * 8 = 44 pixels precede the first module.
  const int offset = (side - modules * scale) / 2 + kQuietZone * scale;

  // One byte per pixel, 0 for dark and 255 for light, row by row.
  std::vector<png_byte> pixels(static_cast<size_t>(side) * side, 255);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Only the lowest bit of a module byte tells dark from light; the higher bits hold other
      // flags.
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        png_byte* row = pixels.data() + static_cast<size_t>(offset + y * scale + dy) * side + offset + x * scale;
        std::fill(row, row + scale, 0);
      }
    }
  }

  return encodePng(pixels, side);
}

}  // namespace tavlin::control
