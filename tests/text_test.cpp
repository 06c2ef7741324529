#include "base/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace trovana {
namespace {

TEST(Text, RepairReplacesInvalidSequences) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFFname", "bad\xEF\xBF\xBDname"},
      {"cut\xC3", "cut\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_utf8(c.input), c.expected) << c.input;
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.input;
  }
}

TEST(Text, CaseAndSpace) {
  EXPECT_EQ(unicode_lower("DSC_0042.ÉTÉ"), "dsc_0042.été");
  EXPECT_EQ(unicode_lower("İ"), "i̇");  // full mapping, not a single code point
  EXPECT_EQ(ascii_lower("ÉA.JPG"), "Éa.jpg");
  EXPECT_EQ(trim_white_space("\u00A0 Nikon \u3000"), "Nikon");
  EXPECT_EQ(trim_white_space(" \t\n"), "");
  EXPECT_TRUE(is_white_space(U'\u2003'));
  EXPECT_FALSE(is_white_space(U'\u200B'));  // zero-width space is not White_Space
}

TEST(Text, PathsCompareByComponentBytes) {
  EXPECT_LT(compare_paths("/a/B", "/a/a"), 0);
  EXPECT_LT(compare_paths("/a/b", "/a/b/c"), 0);
  EXPECT_LT(compare_paths("/a/b/z", "/a/b.c"), 0);  // component order, not string order
  EXPECT_EQ(compare_paths("/a/b/", "/a/b"), 0);
  EXPECT_TRUE(path_is_under("/photos/library", "/photos"));
  EXPECT_TRUE(path_is_under("/photos", "/photos"));
  EXPECT_FALSE(path_is_under("/photos2", "/photos"));
  EXPECT_FALSE(path_is_under("/Photos/x", "/photos"));
}

TEST(Text, DisplayForm) {
  const std::optional<std::filesystem::path> base = std::filesystem::path("/card");
  EXPECT_EQ(display_path("/card/DCIM/a.jpg", base), "DCIM/a.jpg");
  EXPECT_EQ(display_path("/card", base), "");
  EXPECT_EQ(display_path("/cardboard/a.jpg", base), "/cardboard/a.jpg");
#ifdef _WIN32
  EXPECT_EQ(display_path("/other/a\\b.jpg", base), "/other/a/b.jpg");
#else
  // A name that is not UTF-8 (Linux only: Windows names are UTF-16).
  EXPECT_EQ(display_path("/other/a\\b\xFF.jpg", base), "/other/a/b\xEF\xBF\xBD.jpg");
#endif
  EXPECT_EQ(display_path("/card/a.jpg", std::nullopt), "/card/a.jpg");
}

// Under a base, the display form is the path's components past the base's
// (from a path or from its text),
// as std::filesystem splits them: repeated and trailing separators, "." and
// ".." components, a base given with a trailing separator or none at all.
TEST(Text, DisplayFormFollowsTheComponents) {
  const auto by_components = [](const std::filesystem::path& path,
                                const std::filesystem::path& base) -> std::string {
    if (!path_is_under(path, base)) return path_to_text(path);
    std::vector<std::filesystem::path> inner;
    for (const auto& part : path) {
      if (!part.empty()) inner.push_back(part);
    }
    size_t skip = 0;
    for (const auto& part : base) {
      if (!part.empty()) ++skip;
    }
    std::filesystem::path rest;
    for (size_t i = skip; i < inner.size(); ++i) rest /= inner[i];
    // Shown with "/" between the components, whatever the system's separator.
    std::string text = path_to_text(rest);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
  };
  const char* paths[] = {"/card/DCIM/a.jpg",
                         "/card//DCIM///a.jpg",
                         "/card/DCIM/",
                         "//card/a.jpg",
                         "/card/./a.jpg",
                         "/card/../x/a.jpg",
                         "card/a.jpg",
                         "/card",
                         "/",
                         "/cardx/a.jpg",
                         "/car/d.jpg",
                         "a"};
  const char* bases[] = {"/card", "/card/", "//card", "/", "", "card", "/card/DCIM/a.jpg/x"};
  for (const char* base : bases) {
    for (const char* path : paths) {
      EXPECT_EQ(display_path(path, std::filesystem::path(base)), by_components(path, base))
          << path << " under " << base;
      EXPECT_EQ(display_text(path, std::filesystem::path(base)), by_components(path, base))
          << path << " under " << base;
    }
  }
}

#ifdef _WIN32
// A Windows name may hold a surrogate without its pair, which NTFS keeps as
// it is: its UTF-8 form holds the surrogate's three bytes, comes back to the
// same name (so the file is found again), and is repaired for display.
TEST(Text, WindowsNamesWithLoneSurrogatesRoundTrip) {
  struct Case {
    std::wstring name;
    std::string utf8;
  };
  const Case cases[] = {
      {L"caf\u00E9.jpg", "caf\xC3\xA9.jpg"},
      {L"\U0001F600.jpg", "\xF0\x9F\x98\x80.jpg"},  // a pair is one code point
      {{L'a', wchar_t(0xD800), L'.', L'j'}, "a\xED\xA0\x80.j"},
      {{wchar_t(0xDFFF)}, "\xED\xBF\xBF"},
      {{L'x', wchar_t(0xDBFF)}, "x\xED\xAF\xBF"},  // a lead at the end
      // A trail before a lead is no pair: two lone surrogates.
      {{wchar_t(0xDC00), wchar_t(0xD800)}, "\xED\xB0\x80\xED\xA0\x80"},
  };
  for (const Case& c : cases) {
    const std::filesystem::path name(c.name);
    EXPECT_EQ(path_to_utf8(name), c.utf8) << c.utf8;
    EXPECT_EQ(utf8_to_path(c.utf8).native(), c.name) << c.utf8;
  }
  EXPECT_EQ(path_to_text(std::filesystem::path(std::wstring{L'a', wchar_t(0xD800)})),
            "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // Other invalid UTF-8 has no path, as before.
  EXPECT_THROW(utf8_to_path("bad\xFF.jpg"), std::filesystem::filesystem_error);
  EXPECT_THROW(utf8_to_path("cut\xED\xA0"), std::filesystem::filesystem_error);
}
#endif

}  // namespace
}  // namespace trovana
