/*
 * Gives Qt's accessibility layer its own interface for four widget classes. Once
 * installAccessibility has registered the factory, Qt passes it a class name and an object, and it
 * returns the matching wrapper. Each wrapper overrides just the answers that differ and leaves the
 * rest to QAccessibleWidget. The wrappers hold no state of their own: names, checked states and
 * menus are read from the live widget on each query, so nothing has to be kept in step.
 */
#include "accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QMenu>

namespace tavlin::connect::app {
namespace {

class HeadingAccessible final : public QAccessibleWidget {
 public:
  explicit HeadingAccessible(Heading* heading) : QAccessibleWidget(heading, QAccessible::Heading) {}
  QString text(QAccessible::Text t) const override {
    // A name set explicitly on the widget wins; the label's own text is the fallback when that
    // name is empty. The cast holds because the constructor accepts only a Heading.
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) return static_cast<QLabel*>(widget())->text();
    return QAccessibleWidget::text(t);
  }
};

class DisclosureAccessible final : public QAccessibleWidget {
 public:
  explicit DisclosureAccessible(DisclosureButton* button) : QAccessibleWidget(button, QAccessible::Button) {}

  DisclosureButton* button() const { return static_cast<DisclosureButton*>(widget()); }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) return button()->text();
    if (t == QAccessible::Value) return button()->valueText;
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    // Expandable stays true in both positions, while the next two flags are opposites taken from
    // the checked state: an unchecked button reports expanded false and collapsed true.
    s.expandable = true;
    s.expanded = button()->isChecked();
    s.collapsed = !button()->isChecked();
    return s;
  }
  QStringList actionNames() const override {
    // The name added here has to be handled in doAction below, which passes other names to the
    // base class.
    return QStringList{pressAction()} + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& action) override {
    if (action == pressAction()) {
      // click() toggles a checkable button, so a press also changes what state() reports next. A
      // disabled button takes the request and does nothing.
      if (button()->isEnabled()) button()->click();
      return;
    }
    QAccessibleWidget::doAction(action);
  }
};

class MenuButtonAccessible final : public QAccessibleWidget {
 public:
  explicit MenuButtonAccessible(MenuButton* button) : QAccessibleWidget(button, QAccessible::ButtonMenu) {}
  MenuButton* button() const { return static_cast<MenuButton*>(widget()); }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) return button()->text();
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.hasPopup = true;
    return s;
  }
  // The menu is the button's child: Qt leaves popup windows out of the application's tree, so
  // a screen reader walking it would never reach the menu's items.
  int childCount() const override { return button()->menu() != nullptr ? 1 : 0; }
  QAccessibleInterface* child(int index) const override {
    // Must agree with childCount and indexOfChild: the menu is child 0 when there is one, and any
    // other index gives null.
    return index == 0 && button()->menu() != nullptr ? QAccessible::queryAccessibleInterface(button()->menu()) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return child != nullptr && button()->menu() != nullptr && child->object() == button()->menu() ? 0 : -1;
  }
  QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
  void doAction(const QString& action) override {
    if (action == pressAction()) {
      // Later: showing a menu runs its own event loop, and the caller waits for this answer.
      if (button()->isEnabled()) QMetaObject::invokeMethod(button(), &QToolButton::showMenu, Qt::QueuedConnection);
      return;
    }
    QAccessibleWidget::doAction(action);
  }
};

class DecorativeAccessible final : public QAccessibleWidget {
 public:
  explicit DecorativeAccessible(DecorativeLabel* label) : QAccessibleWidget(label, QAccessible::StaticText) {}
  QString text(QAccessible::Text t) const override { return t == QAccessible::Name ? QString() : QAccessibleWidget::text(t); }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    // Changes only what assistive tools are told; the label is still painted on screen.
    s.invisible = true;
    return s;
  }
};

// The names compared are the full ones from the meta-object, namespace included. Null means "not
// ours": Qt then tries other factories and the parent class names, which is how ordinary widgets
// keep their standard interfaces. Qt's accessibility cache owns the interface returned.
QAccessibleInterface* factory(const QString& className, QObject* object) {
  if (className == QLatin1String(Heading::staticMetaObject.className())) {
    return new HeadingAccessible(static_cast<Heading*>(object));
  }
  if (className == QLatin1String(DisclosureButton::staticMetaObject.className())) {
    return new DisclosureAccessible(static_cast<DisclosureButton*>(object));
  }
  if (className == QLatin1String(MenuButton::staticMetaObject.className())) {
    return new MenuButtonAccessible(static_cast<MenuButton*>(object));
  }
  if (className == QLatin1String(DecorativeLabel::staticMetaObject.className())) {
    return new DecorativeAccessible(static_cast<DecorativeLabel*>(object));
  }
  return nullptr;
}

}  // namespace

void installAccessibility() { QAccessible::installFactory(factory); }

void setIdentifier(QWidget* widget, const QString& identifier) { widget->setAccessibleDescription(identifier); }

}  // namespace tavlin::connect::app
