// zenity and kdialog both exit with status 1 when the user cancels.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/child_process.h"
#include "base/text.h"
#include "library/picker.h"
#include "library/portal_picker.h"

extern char** environ;

namespace tavlin::library {
namespace {


// Matching the end of the name also covers a full path to kdialog; any other program gets zenity's
// options. Each element reaches the program as one argument, so spaces in the title need no
// quoting.
std::vector<std::string> chooserArgs(const std::string& program, const std::string& prompt) {
  if (program.ends_with("kdialog")) return {"--title", prompt, "--getexistingdirectory", "/"};
  return {"--file-selection", "--directory", "--title=" + prompt};
}

std::string findInPath(const std::string& name) {
  // A name with a slash is taken as a path and is not searched for in PATH.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    // With "/usr/bin:/bin" the colon is at 8: "/usr/bin" is tried, nine characters are dropped and
    // "/bin" remains. Without a colon, substr() takes the whole rest and the loop ends after it.
    const size_t colon = rest.find(':');
    const std::string candidate = std::string(rest.substr(0, colon)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

}  // namespace

std::string pickerPrompt() {
  // The first variable that is not blank decides, even for a language without a translation:
  // LC_ALL=C gives English although LANG may be ko_KR.UTF-8.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    std::string v(trimSpace(value != nullptr ? value : ""));
    if (v.empty()) continue;
    v = asciiLower(v);
    const std::string prefix = v.substr(0, 2);
    if (prefix == "ko") return "음악 폴더 선택";
    if (prefix == "ja") return "音楽フォルダを選択";
    if (prefix == "es") return "Elegir carpeta de música";
    if (prefix == "de") return "Musikordner wählen";
    if (prefix == "pt") return "Escolher pasta de música";
    if (prefix == "fr") return "Choisir un dossier de musique";
    return "Select music folder";
  }
  return "Select music folder";
}

Result<std::string> PickFolder(const Context& context, const PickerOptions& options) {
  if (options.portal) {
    auto picked = pickWithPortal(context, pickerPrompt());
    if (!picked) return fail(picked.error());
    // A value is final even when it is "", which means the user cancelled; only an empty optional
    // moves on to the programs below.
    if (*picked) return std::move(**picked);
  }
  for (const std::string& name : options.choosers) {
    const std::string program = findInPath(name);
    if (program.empty()) continue;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    char cwd[4096];
    SpawnOptions chooser{.program = program,
                         .args = chooserArgs(program, pickerPrompt()),
                         .env = std::move(env),
                         .workingDir = ::getcwd(cwd, sizeof cwd) ? cwd : "/"};
    std::string out;
    const Error err = runCommand(context, std::move(chooser), {.capturedStdout = &out});
    // This comes before the exit status, so that a chooser ended by the cancelled context is not
    // taken for a choice by the user.
    if (context.done()) return fail(context.err());
    if (const auto* exit = as<ExitStatusError>(err); exit && exit->status() == 1) return std::string();
    // A chooser that is present but fails ends the search; the next one is tried only when a
    // program is not found.
    if (err) return fail(newError(kPickerUnavailable));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  return fail(newError(kPickerUnavailable));
}

}  // namespace tavlin::library
