// Libraries opened at run time, the first time they are needed, so that a
// start of the program does not pay for loading them.
#pragma once

#include <dlfcn.h>

#include <string>

namespace trovana {

// Opens `stem`.so.`major` (the major version the program was built against),
// for the program's life: null when it is not installed.
inline void* open_shared_library(const char* stem, int major) {
  const std::string name = std::string(stem) + ".so." + std::to_string(major);
  return ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
}

// Points `function` at the symbol `name` of `library`; null when either is
// missing.
template <typename Function>
void bind_symbol(void* library, const char* name, Function& function) {
  function = library == nullptr ? nullptr : reinterpret_cast<Function>(::dlsym(library, name));
}

}  // namespace trovana
