#include "desktop_font.h"

#include <pango/pango.h>

namespace trovana {

std::string font_family_of(const std::string& description) {
  PangoFontDescription* font = pango_font_description_from_string(description.c_str());
  const char* family = pango_font_description_get_family(font);
  std::string text = family != nullptr ? family : "";
  pango_font_description_free(font);
  return text;
}

std::string desktop_font_css(std::string_view family) {
  // Pango names several families with commas: each is quoted on its own.
  std::string list;
  while (!family.empty()) {
    const std::size_t comma = family.find(',');
    std::string_view name = family.substr(0, comma);
    family = comma == std::string_view::npos ? std::string_view() : family.substr(comma + 1);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name.empty()) continue;
    if (!list.empty()) list += ", ";
    list += '"';
    for (const char c : name) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F) return {};
      // A quote or a backslash is escaped inside the CSS string.
      if (c == '"' || c == '\\') list += '\\';
      list += c;
    }
    list += '"';
  }
  if (list.empty()) return {};
  return ":root { --desktop-font: " + list + "; }";
}

}  // namespace trovana
