/*
 * Encodes the address's UTF-8 bytes with libqrencode and paints each dark module as a black square
 * on a white image.
 */
#include "address_qr.h"

#include <qrencode.h>

#include <memory>

namespace tavlin::connect::app {

std::optional<QImage> addressQRImage(const QString& address) {
  const QByteArray bytes = address.toUtf8();
  // 8-bit data as it stands: the phone reads back exactly these bytes.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return std::nullopt;
  // The quiet zone counts on both sides: a code 25 modules wide gives 33 modules, so an image of
  // 264 by 264 pixels.
  const int modules = code->width + 2 * kQRQuietModules;
  QImage image(modules * kQRPixelsPerModule, modules * kQRPixelsPerModule, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Only the lowest bit holds the module's colour; the others describe its role in the code
      // and must be masked off.
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      const int left = (x + kQRQuietModules) * kQRPixelsPerModule;
      const int top = (y + kQRQuietModules) * kQRPixelsPerModule;
      for (int dy = 0; dy < kQRPixelsPerModule; ++dy) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(top + dy));
        for (int dx = 0; dx < kQRPixelsPerModule; ++dx) row[left + dx] = qRgb(0, 0, 0);
      }
    }
  }
  return image;
}

}  // namespace tavlin::connect::app
