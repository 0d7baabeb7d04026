#include "setup_window_module.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>

namespace tavlin::connect::app {

QString setupWindowModulePath() {
  const QDir here(QCoreApplication::applicationDirPath());
  const QString beside = here.filePath("libtavlin-connect-setup.so");
  if (QFileInfo::exists(beside)) return beside;
  return QDir::cleanPath(here.filePath("../lib/tavlin-connect/libtavlin-connect-setup.so"));
}

QDialog* createSetupWindow(bool editor, LoginRecovery* recovery, QWidget* parent, QString* error) {
  // Loaded once and kept: its classes live as long as the app.
  static QLibrary* module = [] {
    auto* library = new QLibrary(setupWindowModulePath());
    library->setLoadHints(QLibrary::ResolveAllSymbolsHint);
    return library;
  }();
  auto create = reinterpret_cast<CreateSetupWindow>(module->resolve(kCreateSetupWindowSymbol));
  if (create == nullptr) {
    if (error != nullptr) *error = module->errorString();
    return nullptr;
  }
  return create(editor, recovery, parent);
}

}  // namespace tavlin::connect::app
