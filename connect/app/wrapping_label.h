// A label whose text wraps.
#pragma once

#include <QLabel>

namespace tavlin::connect::app {

// Turns on word wrap in both constructors, so callers get a label that breaks long text without
// setting it.
class WrappingLabel : public QLabel {
  Q_OBJECT
 public:
  explicit WrappingLabel(QWidget* parent = nullptr) : QLabel(parent) { setWordWrap(true); }
  explicit WrappingLabel(const QString& text, QWidget* parent = nullptr) : QLabel(text, parent) { setWordWrap(true); }
};

}  // namespace tavlin::connect::app
