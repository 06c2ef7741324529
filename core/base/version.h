// The program's version, as the build names it (the project's version in
// CMakeLists.txt): shown by --version, the page and the package.
#pragma once

#include <string_view>

namespace trovana {

std::string_view version();

}  // namespace trovana
