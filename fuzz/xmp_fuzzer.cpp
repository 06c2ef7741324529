// The keyword sidecar merger: merge_property on any text, with the value
// lists write_keyword_sidecar makes (normalize_keywords, leaf_keywords,
// hierarchical_keywords) and in its order; and on the program's own new
// sidecars (create_keyword_sidecar).
//
// Input: the sidecar text, then optionally a NUL byte and keywords separated
// by NUL bytes (without a NUL a fixed keyword list is used, so that real
// sidecars are seeds as they are).
//
// Properties (what xmp.h and the sidecar rules promise):
// - the value lists follow their definitions;
// - merge_property gives what the documented merging steps give (a reference
//   written from those steps, below, numbered as they are); so with no values the
//   text comes back unchanged, and a merged text holds the whole original
//   text with insertions at one place (around the ">" of the rdf:Description
//   that gets the property, less its "/" when it was self-closing);
// - a new sidecar holding the first half of the keywords is well-formed XML
//   (when the keywords are XML text: no control characters), already holds
//   those keywords (completing it with them changes nothing), is recognised
//   when completed with the other half, stays well-formed, and completing it
//   again with the same keywords changes nothing.
#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fuzz_check.h"
#include "import/import.h"
#include "metadata/xmp.h"

using namespace trovana;

namespace {

constexpr std::string_view kDc = R"(xmlns:dc="http://purl.org/dc/elements/1.1/")";
constexpr std::string_view kLr = R"(xmlns:lr="http://ns.adobe.com/lightroom/1.0/")";

// ---------------------------------------------------------------------------
// The documented merging steps, written out on their own.

std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t done = 0;
  for (size_t at; (at = text.find(from, done)) != std::string_view::npos; done = at + from.size()) {
    out.append(text.substr(done, at - done));
    out.append(to);
  }
  out.append(text.substr(done));
  return out;
}

std::string reference_escape(std::string_view value) {
  std::string out = replaced(value, "&", "&amp;");
  out = replaced(out, "<", "&lt;");
  out = replaced(out, ">", "&gt;");
  return replaced(out, "\"", "&quot;");
}

std::string reference_unescape(std::string_view value) {
  std::string out = replaced(value, "&lt;", "<");
  out = replaced(out, "&gt;", ">");
  out = replaced(out, "&quot;", "\"");
  out = replaced(out, "&apos;", "'");
  return replaced(out, "&amp;", "&");
}

std::string reference_item_lines(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& value : values) out += "     <rdf:li>" + reference_escape(value) + "</rdf:li>\n";
  return out;
}

std::optional<std::string> reference_merge(std::string_view text, std::string_view property,
                                           std::string_view declaration,
                                           const std::vector<std::string>& values) {
  constexpr auto npos = std::string_view::npos;
  // 1.
  if (values.empty()) return std::string(text);
  // 2.
  const std::string open_tag = "<" + std::string(property) + ">";
  const std::string close_tag = "</" + std::string(property) + ">";
  const size_t open = text.find(open_tag);
  const size_t close = open == npos ? npos : text.find(close_tag, open + open_tag.size());
  if (close != npos) {
    const size_t start = open + open_tag.size();
    const std::string_view section = text.substr(start, close - start);
    // 2.1
    std::vector<std::string> items;
    for (size_t position = 0;;) {
      const size_t li = section.find("<rdf:li", position);
      if (li == npos) break;
      const size_t gt = section.find('>', li);
      const size_t end = section.find("</rdf:li>", li);
      if (gt == npos || end == npos) break;
      if (gt < end) {
        items.push_back(reference_unescape(trim_white_space(section.substr(gt + 1, end - gt - 1))));
      }
      position = end + std::string_view("</rdf:li>").size();
    }
    // 2.2
    std::vector<std::string> added;
    for (const auto& value : values) {
      if (std::find(items.begin(), items.end(), value) == items.end()) added.push_back(value);
    }
    if (added.empty()) return std::string(text);
    // 2.3, 2.4
    const size_t bag_end = section.rfind("</rdf:Bag>");
    if (bag_end == npos) return std::nullopt;
    const size_t p = start + bag_end;
    return std::string(text.substr(0, p)) + reference_item_lines(added) + "    " +
           std::string(text.substr(p));
  }
  // 3.
  if (text.find("<" + std::string(property)) != npos) return std::nullopt;
  // 3.1
  const size_t description = text.find("<rdf:Description");
  if (description == npos) return std::nullopt;
  const size_t q = text.find('>', description);
  if (q == npos) return std::nullopt;
  const bool self_closing = q > 0 && text[q - 1] == '/';
  // 3.2
  std::string head(text.substr(0, self_closing ? q - 1 : q));
  // 3.3, as xmp.h has it (newer than the first rule, "anywhere"): a declaration
  // counts only on this description or an element around it, i.e. before q.
  const std::string prefix(property.substr(0, property.find(':')));
  if (text.substr(0, q).find("xmlns:" + prefix + "=") == npos) {
    head += "\n    " + std::string(declaration);
  }
  // 3.4
  const std::string block = "\n   <" + std::string(property) + ">\n    <rdf:Bag>\n" +
                            reference_item_lines(values) + "    </rdf:Bag>\n   </" +
                            std::string(property) + ">\n";
  // 3.5, 3.6
  const std::string tail =
      (self_closing ? "  </rdf:Description>" : "") + std::string(text.substr(q + 1));
  return head + ">" + block + tail;
}

// ---------------------------------------------------------------------------

bool is_well_formed_xml(std::string_view text) {
  XML_Parser parser = XML_ParserCreateNS(nullptr, ' ');
  const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

// Characters XML 1.0 allows (valid UTF-8 assumed).
bool is_xml_text(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    for (const char32_t c : to_code_points(text)) {
      const bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                           (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
      if (!allowed) return false;
    }
  }
  return true;
}

void check_value_lists(const std::vector<std::string>& keywords) {
  std::vector<std::string> leaves;
  std::vector<std::string> hierarchical;
  for (const auto& keyword : keywords) {
    const size_t bar = keyword.rfind('|');
    const std::string leaf = bar == std::string::npos ? keyword : keyword.substr(bar + 1);
    if (std::find(leaves.begin(), leaves.end(), leaf) == leaves.end()) leaves.push_back(leaf);
    if (bar != std::string::npos) hierarchical.push_back(keyword);
  }
  FUZZ_CHECK(leaf_keywords(keywords) == leaves, "leaf_keywords");
  FUZZ_CHECK(hierarchical_keywords(keywords) == hierarchical, "hierarchical_keywords");
}

// `merged` is `text` with insertions at one place, less at most a "/" and the ">" there.
void check_preserved(std::string_view text, std::string_view merged) {
  size_t prefix = 0;
  while (prefix < text.size() && prefix < merged.size() && text[prefix] == merged[prefix]) ++prefix;
  size_t suffix = 0;
  const size_t room = std::min(text.size(), merged.size()) - prefix;
  while (suffix < room && text[text.size() - 1 - suffix] == merged[merged.size() - 1 - suffix])
    ++suffix;
  const std::string_view lost = text.substr(prefix, text.size() - prefix - suffix);
  FUZZ_CHECK(lost.empty() || lost == ">" || lost == "/" || lost == "/>",
             std::to_string(lost.size()) + " bytes of the original lost at " +
                 std::to_string(prefix) + ": " + fuzz::printable(lost, 80));
}

std::optional<std::string> merge_checked(std::string_view text, std::string_view property,
                                         std::string_view declaration,
                                         const std::vector<std::string>& values) {
  auto merged = merge_property(text, property, declaration, values);
  const auto expected = reference_merge(text, property, declaration, values);
  FUZZ_CHECK(merged == expected,
             std::string(property) + ": " +
                 (merged ? fuzz::printable(*merged, 2000) : std::string("nothing")) +
                 "\n  where the documented steps give " +
                 (expected ? fuzz::printable(*expected, 2000) : std::string("nothing")));
  if (merged) check_preserved(text, *merged);
  return merged;
}

// What write_keyword_sidecar makes of `text`, or nothing when it gives up.
std::optional<std::string> complete(std::string_view text,
                                    const std::vector<std::string>& keywords) {
  auto merged = merge_checked(text, "dc:subject", kDc, leaf_keywords(keywords));
  const auto hierarchical = hierarchical_keywords(keywords);
  if (merged && !hierarchical.empty())
    merged = merge_checked(*merged, "lr:hierarchicalSubject", kLr, hierarchical);
  return merged;
}

// A folder of this process for new sidecars, removed at exit.
const std::string& scratch_folder() {
  static const std::string folder = [] {
    for (const char* base : {"/dev/shm", "/tmp"}) {
      std::string pattern = std::string(base) + "/trovana-xmp-fuzz-XXXXXX";
      if (::mkdtemp(pattern.data()) != nullptr) return pattern;
    }
    std::perror("mkdtemp");
    std::abort();
  }();
  static const bool registered = [] {
    std::atexit([] { ::rmdir(scratch_folder().c_str()); });
    return true;
  }();
  (void)registered;
  return folder;
}

std::string new_sidecar(const std::vector<std::string>& keywords) {
  const std::string path = scratch_folder() + "/new.xmp";
  ::unlink(path.c_str());
  FUZZ_CHECK(create_keyword_sidecar(path, keywords) == SidecarAction::created, path);
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0, path);
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  ::unlink(path.c_str());
  return text;
}

void check_own_sidecar(const std::vector<std::string>& first,
                       const std::vector<std::string>& second) {
  const bool xml = is_xml_text(first) && is_xml_text(second);
  const std::string text = new_sidecar(first);
  if (xml) FUZZ_CHECK(is_well_formed_xml(text), "new sidecar:\n" + text);
  const auto same = complete(text, first);
  FUZZ_CHECK(same && *same == text, "a new sidecar completed with its own keywords changed");
  const auto completed = complete(text, second);
  FUZZ_CHECK(completed.has_value(), "a new sidecar is not recognised:\n" + text);
  if (xml) FUZZ_CHECK(is_well_formed_xml(*completed), "completed sidecar:\n" + *completed);
  const auto again = complete(*completed, second);
  FUZZ_CHECK(again && *again == *completed, "completing twice changed the sidecar:\n" + *completed);
  const auto first_again = complete(*completed, first);
  FUZZ_CHECK(first_again && *first_again == *completed,
             "the first keywords went missing:\n" + *completed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  std::vector<std::string> typed;
  if (nul == std::string_view::npos) {
    typed = {"Holiday", "Places|France|Paris", "Tom & Jerry <2>", "Cities|Paris", "a \"b\" 'c'"};
  } else {
    std::string_view rest = input.substr(nul + 1);
    for (;;) {
      const size_t end = rest.find('\0');
      typed.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  // Keywords come from JSON: valid UTF-8.
  for (auto& keyword : typed) keyword = repair_utf8(keyword);
  const auto keywords = normalize_keywords(typed);
  check_value_lists(keywords);

  complete(text, keywords);

  const auto half = typed.begin() + static_cast<std::ptrdiff_t>(typed.size() / 2);
  check_own_sidecar(normalize_keywords({typed.begin(), half}),
                    normalize_keywords({half, typed.end()}));
  return 0;
}
