// Host name syntax shared by the host's and the app's address rules.
#pragma once

#include <string_view>

namespace tavlin {

// Every dot-separated label is 1 to 63 bytes of ASCII letters, digits and "-", and neither
// begins nor ends with "-". Upper-case letters only when allowed.
bool validLabels(std::string_view name, bool allowUpperCase);

// `name` is `suffix` itself or ends with "." followed by it.
bool hasDomainSuffix(std::string_view name, std::string_view suffix);

}  // namespace tavlin
