#include "photolab.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/text.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;

bool names_photolab(const fs::path& name) {
  const std::string lower = unicode_lower(path_to_text(name));
  return lower.find("dxo") != std::string::npos && lower.find("photolab") != std::string::npos;
}

// The extension is the text after the last dot, unless that dot starts the name.
bool is_exe(const fs::path& name) {
  const std::string text = path_to_text(name);
  const size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return ascii_lower(std::string_view(text).substr(dot + 1)) == "exe";
}

// The first matching program directly in `folder`, in listing order.
std::optional<fs::path> program_in(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path name = it->path().filename();
    if (is_exe(name) && names_photolab(name)) return it->path();
  }
  return std::nullopt;
}

// Component by component, each component by the code points of its text
// (UTF-8 byte order is code point order once invalid bytes are repaired).
bool path_less(const fs::path& a, const fs::path& b) {
  auto i = a.begin();
  auto j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j) {
    const std::string x = path_to_text(*i);
    const std::string y = path_to_text(*j);
    if (x != y) return x < y;
  }
  return i == a.end() && j != b.end();
}

}  // namespace

std::optional<fs::path> programs_folder() {
  const char* value = std::getenv("ProgramFiles");
  if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> find_photolab_in(const fs::path& programs) {
  std::error_code error;
  std::optional<fs::path> best;
  for (fs::directory_iterator it(programs / "DxO", error), end; !error && it != end;
       it.increment(error)) {
    if (!names_photolab(it->path().filename())) continue;
    std::optional<fs::path> candidate = program_in(it->path());
    if (candidate && (!best || path_less(*best, *candidate))) best = std::move(candidate);
  }
  return best;
}

}  // namespace trovana
