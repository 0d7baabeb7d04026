/*
 * Wraps dlopen and dlsym, turning a failed load into an error that carries the loader's own
 * message.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

namespace tavlin {

Result<SharedLibrary> SharedLibrary::open(const char* soname) {
  // RTLD_NOW makes unresolved functions fail here instead of at their first call.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(newError(std::string("cannot load ") + soname + ": " + ::dlerror()));
  SharedLibrary library;
  library.handle_ = handle;
  return library;
}

void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace tavlin
