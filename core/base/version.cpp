/*
 * Keeps TROVANA_VERSION behind one function, so callers need only the header, not the macro.
 */
#include "base/version.h"

namespace trovana {

std::string_view version() { return TROVANA_VERSION; }

}  // namespace trovana
