// Text and path helpers shared by the engine: UTF-8 repair, Unicode case and
// white space (ICU, root locale), component-wise path comparison and the
// display form of paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trovana {

// Returns the text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The code points of UTF-8 text, each invalid sequence read as U+FFFD.
std::u32string to_code_points(std::string_view text);

// The UTF-8 form of code points, which must be Unicode scalar values.
std::string to_utf8(std::u32string_view code_points);

// A path's UTF-8 form, for text at the edges (JSON, display, templates): its
// bytes as they are on Linux (no copy), which need not be valid UTF-8; the
// conversion of its UTF-16 on Windows.
#ifdef _WIN32
std::string path_to_utf8(const std::filesystem::path& path);
#else
inline const std::string& path_to_utf8(const std::filesystem::path& path) { return path.native(); }
#endif
// The path whose UTF-8 form is `text`: the inverse of path_to_utf8.
std::filesystem::path utf8_to_path(std::string_view text);

// A path (or one of its components) as text, invalid sequences replaced by U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

// Full Unicode lower-case mapping (root locale). Input is repaired first.
std::string unicode_lower(std::string_view text);

// A-Z to a-z only.
std::string ascii_lower(std::string_view text);

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// Removes Unicode white space from both ends of valid UTF-8 text.
std::string trim_white_space(std::string_view text);

// Compares two paths component by component, each component by its bytes.
// Returns <0, 0 or >0.
int compare_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `path` is `base` or lies under it, comparing whole components;
// a drive letter (root name) compares without regard to ASCII case.
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& base);

// The display form of a path: relative to `base` when it lies under it (empty
// text for the base itself), as text with U+FFFD repair and forward slashes.
std::string display_path(const std::filesystem::path& path,
                         const std::optional<std::filesystem::path>& base);
// The same for a path given as its native text, without making a
// std::filesystem::path of it: a report shows every file of the card.
std::string display_text(std::string_view path, const std::optional<std::filesystem::path>& base);

}  // namespace trovana
