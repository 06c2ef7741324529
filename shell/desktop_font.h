// The desktop's user-interface font, given to the page: GTK's gtk-font-name
// ("Cantarell 11") names the family that the page's text is set in, through
// the CSS variable --desktop-font that the page's font list starts with.
#pragma once

#include <string>
#include <string_view>

namespace trovana {

// The family of a Pango font description ("Noto Sans Bold 10" gives "Noto
// Sans"); empty when it names none.
std::string font_family_of(const std::string& description);

// The style sheet that sets --desktop-font to `family`, each of its
// comma-separated names as a quoted CSS string; empty for an empty family or
// one holding control characters.
std::string desktop_font_css(std::string_view family);

}  // namespace trovana
