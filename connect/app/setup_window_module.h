// The setup window lives in a module of its own, loaded when it is first opened: the web
// engine it needs costs every start about 150 ms and 80 MB when the app is linked with it.
#pragma once

#include <QDialog>
#include <QString>

namespace tavlin::connect::app {

class LoginRecovery;

// What the module exports (C linkage, found by name).
inline constexpr const char* kCreateSetupWindowSymbol = "tavlinCreateSetupWindow";
using CreateSetupWindow = QDialog* (*)(bool editor, LoginRecovery* recovery, QWidget* parent);

// The module: beside the app (the build tree), else ../lib/tavlin-connect/ from the app's folder.
QString setupWindowModulePath();

// The setup window for the connection page or the editor, or nothing when the module cannot be
// loaded (a broken installation); `error` then says why.
QDialog* createSetupWindow(bool editor, LoginRecovery* recovery, QWidget* parent, QString* error);

}  // namespace tavlin::connect::app
