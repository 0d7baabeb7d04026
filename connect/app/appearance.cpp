/*
 * Sets the application-wide palette from the desktop portal's colour preference and registers the
 * embedded title font. followDesktopColorScheme asks the portal once over the session bus, then
 * subscribes to its change signal. Both the first reply and later signals go through unwrap and
 * schemeOf to applyColorScheme, so they are read the same way. Without a bus or a usable reply the
 * light palette is applied.
 */
#include "appearance.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFontDatabase>
#include <QPalette>
#include <optional>
#include <string_view>

// Generated into the build from the setup page's font.
std::optional<std::string_view> embeddedTitleFont(std::string_view file);

namespace tavlin::connect::app {
namespace {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

QColor rgb(double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b)); }

// The portal's answer is a variant, sometimes inside another variant.
uint unwrap(QVariant value) {
  // Peels one layer a turn until a plain value is left. A value that is not a number becomes 0,
  // which schemeOf reads as light.
  while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
    value = value.value<QDBusVariant>().variant();
  }
  return value.toUInt();
}

// Only 1 selects dark; 0, 2 and any other value fall back to light.
ColorScheme schemeOf(uint value) { return value == 1 ? ColorScheme::dark : ColorScheme::light; }

class SchemeWatcher final : public QObject {
  Q_OBJECT
 public slots:
  void settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    // The signal reports changes to other settings too, so both the group and the key must match
    // before the value is read.
    if (group == kAppearance && key == kColorScheme) applyColorScheme(schemeOf(unwrap(value.variant())));
  }
};

}  // namespace

void applyColorScheme(ColorScheme scheme) {
  const bool dark = scheme == ColorScheme::dark;
  const QColor foreground = dark ? rgb(0.957, 0.949, 0.933) : rgb(0.051, 0.051, 0.047);
  const QColor background = dark ? rgb(0.075, 0.071, 0.067) : rgb(0.973, 0.969, 0.953);
  // The factors are percentages of the colour's brightness: lighter(160) takes the dark background
  // from about 0.075 to 0.12, so fields stand out from the window, and buttons at 210 stand out
  // further.
  const QColor field = dark ? background.lighter(160) : QColor(Qt::white);
  const QColor button = dark ? background.lighter(210) : background.darker(106);
  QPalette palette;
  palette.setColor(QPalette::Window, background);
  palette.setColor(QPalette::WindowText, foreground);
  palette.setColor(QPalette::Base, field);
  palette.setColor(QPalette::AlternateBase, button);
  palette.setColor(QPalette::Text, foreground);
  palette.setColor(QPalette::Button, button);
  palette.setColor(QPalette::ButtonText, foreground);
  palette.setColor(QPalette::ToolTipBase, field);
  palette.setColor(QPalette::ToolTipText, foreground);
  // The secondary style: descriptions and placeholders.
  palette.setColor(QPalette::PlaceholderText, dark ? rgb(0.62, 0.61, 0.60) : rgb(0.40, 0.40, 0.38));
  palette.setColor(QPalette::Highlight, foreground);
  palette.setColor(QPalette::HighlightedText, background);
  palette.setColor(QPalette::Link, foreground);
  palette.setColor(QPalette::Mid, dark ? background.lighter(300) : background.darker(130));
  const QColor disabled = dark ? foreground.darker(220) : foreground.lighter(600);
  // Must come after the calls above: setColor without a group writes the colour to all groups, so
  // an earlier disabled colour would be overwritten.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(QPalette::Disabled, role, disabled);
  }
  QApplication::setPalette(palette);
}

void followDesktopColorScheme() {
  auto bus = QDBusConnection::sessionBus();
  ColorScheme scheme = ColorScheme::light;
  if (bus.isConnected()) {
    auto call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettings, "Read");
    call << QString(kAppearance) << QString(kColorScheme);
    // Blocks the calling thread for at most two seconds; an error or timeout leaves the light
    // default in place.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
      scheme = schemeOf(unwrap(reply.arguments().first()));
    }
    // Static, so repeated calls share one receiver, which has to outlive this function for later
    // signals to arrive.
    static SchemeWatcher* watcher = new SchemeWatcher;
    bus.connect(kPortalService, kPortalPath, kSettings, "SettingChanged", watcher,
                SLOT(settingChanged(QString, QString, QDBusVariant)));
  }
  applyColorScheme(scheme);
}

bool loadTitleFont() {
  const auto font = embeddedTitleFont("InstrumentSerif-Regular.woff2");
  if (!font) return false;
  // QByteArray copies the embedded bytes. Qt returns -1 for a font it cannot load, which becomes
  // false here.
  return QFontDatabase::addApplicationFontFromData(QByteArray(font->data(), static_cast<qsizetype>(font->size()))) >= 0;
}

}  // namespace tavlin::connect::app

#include "appearance.moc"
