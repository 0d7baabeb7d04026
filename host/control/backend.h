// What the control API drives. A backend offers the three core operations and declares which
// further capabilities it has; an endpoint whose capability is missing answers 404.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/context.h"
#include "control/status.h"

namespace tavlin::control {

// Capability: quitting the process from the page.
class Quitting {
 public:
  virtual ~Quitting() = default;
  // The function that ends the process, to be run once the answer has been sent.
  virtual Result<std::function<void()>> PrepareQuit() = 0;
};

// Capability: the user reports that the ready address does not work from mobile data.
class Reporting {
 public:
  virtual ~Reporting() = default;
  virtual Error ReportUnreachable(const Context& context) = 0;
};

// Capability: restoring the last connection at login.
class LoginRestore {
 public:
  virtual ~LoginRestore() = default;
  virtual Error ConfigureLogin(bool enabled, bool restore) = 0;
};

// The phone-side library editor, as the control API sees it.
class LibraryEditor {
 public:
  virtual ~LibraryEditor() = default;
  // root, originRoot; answered on the server's loop, so it must not wait (for an edit, the disk)
  virtual std::pair<std::string, std::string> Settings() = 0;
  virtual Result<std::string> Enable(const std::string& root, const std::string& originRoot) = 0;
  virtual Error Disable() = 0;
  virtual Result<std::string> AddKey() = 0;
  virtual bool AcceptsKey(const std::string& key) = 0;
};

// Capability: the library editor (which may not exist).
class EditorCapability {
 public:
  virtual ~EditorCapability() = default;
  virtual control::LibraryEditor* LibraryEditor() = 0;
};

// Capability: choosing the music source.
class LibraryBackend {
 public:
  virtual ~LibraryBackend() = default;
  virtual Result<std::string> LibraryFolder() = 0;
  virtual Result<std::string> PickLibraryFolder(const Context& context) = 0;
  virtual Error SelectLibrary(const Context& context, const std::string& folder, const std::string& username,
                              const std::string& password, bool useExisting) = 0;
};

// The capabilities a backend offers; a missing one is null.
struct Capabilities {
  Quitting* quitting = nullptr;
  Reporting* reporting = nullptr;
  LoginRestore* login = nullptr;
  EditorCapability* editor = nullptr;
  LibraryBackend* library = nullptr;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Error Start(const Context& context, const std::string& host) = 0;
  virtual control::Status Status() = 0;
  virtual Error Stop(const Context& context) = 0;
  // Asked once, when the handler is made.
  virtual Capabilities capabilities() { return {}; }
};

}  // namespace tavlin::control
