// Where the phone's music comes from: the existing Navidrome on 127.0.0.1:4533, or a music
// folder served by a Navidrome the host installs and runs. The choice is kept in
// "selection.json" of the library directory.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "library/release.h"
#include "library/server.h"

namespace tavlin::library {

struct ManagerOptions {
  ReleaseSource release = productionRelease();
  LaunchOptions launch;
};

class Manager {
 public:
  explicit Manager(std::string libraryDir, ManagerOptions options = {});
  ~Manager();  // stops a running Navidrome
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  struct Selection {
    std::string folder;    // "" when the existing Navidrome is the source
    std::string identity;
  };
  Result<Selection> selected() const;
  // "existing", or a digest of the folder and its identity that survives restarts.
  Result<std::string> LoginSource() const;
  // A path typed or picked by the user, resolved and checked; its folder identity.
  Result<Selection> folder(const std::string& path) const;

  Error UseFolder(const Context& context, const std::string& path, const std::string& username,
                  const std::string& password);
  Error UseExisting();
  // The running folder server (launched when needed), or nullptr for the existing Navidrome.
  Result<std::shared_ptr<Server>> Source(const Context& context);
  void Close();

 private:
  Result<std::shared_ptr<Server>> prepare(const Context& context, const Selection& selection, bool download);
  Error writeSelection(const Selection& selection) const;

  const std::string dir_;
  const ManagerOptions options_;
  std::mutex mu_;
  std::shared_ptr<Server> active_;
};

}  // namespace tavlin::library
