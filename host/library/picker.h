// The system's folder chooser, for the setup page's "choose folder" button: the desktop portal,
// else zenity (GTK) or kdialog (KDE), whichever is present.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"

namespace tavlin::library {

// The chooser's title in the user's language (LC_ALL, LC_MESSAGES, LANG).
std::string pickerPrompt();

struct PickerOptions {
  bool portal = true;  // ask the desktop portal first
  // The chooser programs tried in order when no portal answers.
  std::vector<std::string> choosers = {"zenity", "kdialog"};
};

// Shows a folder chooser and returns the chosen absolute path, or "" when the user cancels.
Result<std::string> PickFolder(const Context& context, const PickerOptions& options = {});

}  // namespace tavlin::library
