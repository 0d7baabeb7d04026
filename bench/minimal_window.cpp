// The peer of the app's start-up benchmark: a Qt Widgets window with one label, on the same
// platform plugin and accessibility bridge.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel label("Tavlin Connect");
  label.setWindowTitle("Minimal window");
  label.setAccessibleDescription("minimal-label");
  label.resize(800, 565);
  label.show();
  return app.exec();
}
