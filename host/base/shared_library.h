// Loading a shared library when it is first needed instead of at every start of the program:
// for libraries that pull in many others but serve only occasional work.
#pragma once

#include <string>

#include "base/error.h"

namespace tavlin {

class SharedLibrary {
 public:
  // Opens `soname` (kept open for the life of the process, like a linked library).
  static Result<SharedLibrary> open(const char* soname);

  // Sets `slot` to the symbol `name`; false when the library lacks it.
  template <class T>
  bool bind(const char* name, T& slot) const {
    slot = reinterpret_cast<T>(symbol(name));
    return slot != nullptr;
  }

 private:
  void* symbol(const char* name) const;
  void* handle_ = nullptr;
};

}  // namespace tavlin
