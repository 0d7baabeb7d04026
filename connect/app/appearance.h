// The window's colours follow the desktop's light or dark preference (the desktop portal's
// org.freedesktop.appearance color-scheme), and the title's font is the app's own.
#pragma once

#include <QObject>

namespace tavlin::connect::app {

enum class ColorScheme { light, dark };

// Applies the palette for the desktop's current preference and follows its changes.
void followDesktopColorScheme();
// The palette of a scheme: the window's own background and foreground, the rest derived.
void applyColorScheme(ColorScheme scheme);
// Registers the title font from the app's resources; false leaves the system font in its place.
bool loadTitleFont();

}  // namespace tavlin::connect::app
