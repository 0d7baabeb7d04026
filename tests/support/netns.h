// Running a piece of a test inside a network namespace of its own, made for it and gone with it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tavlin::testing {

// Forks; the child enters a new network namespace, runs the shell commands `setup` there (the
// test's own devices, addresses and routes; empty for none) and then `inside`, whose text comes
// back. None when the namespace or the setup could not be made.
std::optional<std::string> inNewNetworkNamespace(const std::string& setup, const std::function<std::string()>& inside);

}  // namespace tavlin::testing
