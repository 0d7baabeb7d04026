// The phone address as a QR code: level M, a quiet zone of four modules, eight pixels a module.
#pragma once

#include <QImage>
#include <QString>

#include <optional>

namespace tavlin::connect::app {

inline constexpr int kQRQuietModules = 4;
inline constexpr int kQRPixelsPerModule = 8;

// None when the text is more than a level-M code holds.
std::optional<QImage> addressQRImage(const QString& address);

}  // namespace tavlin::connect::app
