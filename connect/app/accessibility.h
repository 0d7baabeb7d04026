// What a screen reader needs beyond Qt Widgets' own accessibility: headings with the heading role,
// and disclosure buttons that report whether they are expandable and expanded.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "wrapping_label.h"

namespace tavlin::connect::app {

class Heading final : public WrappingLabel {
  Q_OBJECT
 public:
  using WrappingLabel::WrappingLabel;
};

// A checkable button whose checked state is "expanded".
class DisclosureButton final : public QPushButton {
  Q_OBJECT
 public:
  using QPushButton::QPushButton;
  // Read with the expanded state ("Expanded" / "Collapsed", in the current language).
  QString valueText;
};

// A button that opens its menu; "Press" opens it too.
class MenuButton final : public QToolButton {
  Q_OBJECT
 public:
  using QToolButton::QToolButton;
};

// A label drawn beside an element that carries the same text as its own name (a field's label):
// hidden from screen readers, so that each text is read once.
class DecorativeLabel final : public WrappingLabel {
  Q_OBJECT
 public:
  using WrappingLabel::WrappingLabel;
};

// Installs the factory for the two classes above; call once before any window is shown.
void installAccessibility();

// The identifier automation finds an element by. Qt 6.4 has no accessible id, so it is the
// element's accessible description.
void setIdentifier(QWidget* widget, const QString& identifier);

}  // namespace tavlin::connect::app
