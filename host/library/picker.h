// The system's folder chooser, for the setup page's "choose folder" button.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"

namespace tavlin::library {

// The chooser's title in the user's language (LC_ALL, LC_MESSAGES, LANG).
std::string pickerPrompt();

// Shows a folder chooser and returns the chosen absolute path, or "" when the user cancels.
// `choosers` are the programs tried in order (zenity, then kdialog, by default).
Result<std::string> PickFolder(const Context& context, const std::vector<std::string>& choosers = {});

}  // namespace tavlin::library
