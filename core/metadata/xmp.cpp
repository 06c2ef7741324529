#include "metadata/xmp.h"

#include <utility>

#include "base/result.h"
#include "base/text.h"
#include "platform/file.h"
#include "transfer/part_file.h"

namespace trovana {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDcDeclaration = R"(xmlns:dc="http://purl.org/dc/elements/1.1/")";
constexpr std::string_view kLrDeclaration = R"(xmlns:lr="http://ns.adobe.com/lightroom/1.0/")";
constexpr std::string_view kRdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// "&" goes first so that the entities added after it are not escaped again.
std::string escape(std::string_view value) {
  std::string out(value);
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  replace_all(out, "\"", "&quot;");
  return out;
}

// "&amp;" goes last so that "&amp;lt;" reads as "&lt;", not "<".
std::string unescape(std::string_view value) {
  std::string out(value);
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&apos;", "'");
  replace_all(out, "&amp;", "&");
  return out;
}

std::string item_lines(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& value : values) out += "     <rdf:li>" + escape(value) + "</rdf:li>\n";
  return out;
}

// The values of the rdf:li items in `section`; attributes on an item (a
// language, say) are ignored.
std::vector<std::string> existing_items(std::string_view section) {
  constexpr std::string_view kOpen = "<rdf:li";
  constexpr std::string_view kClose = "</rdf:li>";
  std::vector<std::string> items;
  size_t position = 0;
  for (;;) {
    const size_t open = section.find(kOpen, position);
    if (open == std::string_view::npos) break;
    const size_t tag_end = section.find('>', open);
    const size_t close = section.find(kClose, open);
    if (tag_end == std::string_view::npos || close == std::string_view::npos) break;
    if (tag_end < close) {
      const std::string_view raw = section.substr(tag_end + 1, close - tag_end - 1);
      items.push_back(unescape(trim_white_space(raw)));
    }
    position = close + kClose.size();
  }
  return items;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string new_sidecar_text(const std::vector<std::string>& keywords) {
  const auto hierarchical = hierarchical_keywords(keywords);
  std::string text;
  text += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
  text += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Trovana\">\n";
  text += " <rdf:RDF xmlns:rdf=\"" + std::string(kRdfNamespace) + "\">\n";
  text += "  <rdf:Description rdf:about=\"\"\n";
  text += "    " + std::string(kDcDeclaration) + "\n";
  text += "    " + std::string(kLrDeclaration) + ">\n";
  text += "   <dc:subject>\n";
  text += "    <rdf:Bag>\n";
  text += item_lines(leaf_keywords(keywords));
  text += "    </rdf:Bag>\n";
  text += "   </dc:subject>\n";
  if (!hierarchical.empty()) {
    text += "   <lr:hierarchicalSubject>\n";
    text += "    <rdf:Bag>\n";
    text += item_lines(hierarchical);
    text += "    </rdf:Bag>\n";
    text += "   </lr:hierarchicalSubject>\n";
  }
  text += "  </rdf:Description>\n";
  text += " </rdf:RDF>\n";
  text += "</x:xmpmeta>\n";
  text += "<?xpacket end=\"w\"?>\n";
  return text;
}

}  // namespace

SidecarAction create_keyword_sidecar(const fs::path& path,
                                     const std::vector<std::string>& keywords) {
  // Written beside under a part name and renamed without replacing, so that a
  // crash never leaves a partial sidecar under the final name (the next import
  // removes the part file) and a sidecar that appeared meanwhile is kept. Its
  // folder is flushed with the photos' files, once per batch.
  const Result<void> written = write_beside_then_rename(
      path, new_sidecar_text(keywords), PartName::sidecar, Replace::never, Durability::file);
  return written.has_value() ? SidecarAction::created : SidecarAction::skipped;
}

SidecarAction write_keyword_sidecar(const fs::path& path,
                                    const std::vector<std::string>& keywords) {
  auto read = read_whole_file(path);
  if (!read.has_value()) return SidecarAction::skipped;
  const std::string& text = read.value();
  if (!is_valid_utf8(text)) return SidecarAction::skipped;

  auto merged = merge_property(text, "dc:subject", kDcDeclaration, leaf_keywords(keywords));
  if (!merged) return SidecarAction::skipped;
  const auto hierarchical = hierarchical_keywords(keywords);
  if (!hierarchical.empty()) {
    merged = merge_property(*merged, "lr:hierarchicalSubject", kLrDeclaration, hierarchical);
    if (!merged) return SidecarAction::skipped;
  }
  if (*merged == text) return SidecarAction::updated;

  // The completed sidecar keeps the permissions of the one it replaces.
  const auto before = file_permissions(path);
  if (!before.has_value()) return SidecarAction::skipped;
  const Result<void> written = write_beside_then_rename(
      path, *merged, PartName::sidecar, Replace::existing, Durability::file, before.value());
  return written.has_value() ? SidecarAction::updated : SidecarAction::skipped;
}

std::optional<std::string> merge_property(std::string_view text, std::string_view property,
                                          std::string_view namespace_declaration,
                                          const std::vector<std::string>& values) {
  if (values.empty()) return std::string(text);
  const std::string open_tag = "<" + std::string(property) + ">";
  const std::string close_tag = "</" + std::string(property) + ">";

  const size_t open = text.find(open_tag);
  const size_t close =
      open == std::string_view::npos ? open : text.find(close_tag, open + open_tag.size());
  if (close != std::string_view::npos) {
    const size_t section_start = open + open_tag.size();
    const std::string_view section = text.substr(section_start, close - section_start);
    const auto existing = existing_items(section);
    std::vector<std::string> missing;
    for (const auto& value : values) {
      bool present = false;
      for (const auto& item : existing) present = present || item == value;
      if (!present) missing.push_back(value);
    }
    if (missing.empty()) return std::string(text);
    // Only a bag is completed: a sequence or an alternative means something
    // else to the programs that wrote it.
    const size_t bag_end = section.rfind("</rdf:Bag>");
    if (bag_end == std::string_view::npos) return std::nullopt;
    const size_t p = section_start + bag_end;
    return std::string(text.substr(0, p)) + item_lines(missing) + "    " +
           std::string(text.substr(p));
  }

  // A self-closing or attributed form of the property is not ours to rewrite.
  if (contains(text, "<" + std::string(property))) return std::nullopt;

  const size_t description = text.find("<rdf:Description");
  if (description == std::string_view::npos) return std::nullopt;
  const size_t q = text.find('>', description);
  if (q == std::string_view::npos) return std::nullopt;
  const bool self_closing = q > 0 && text[q - 1] == '/';

  std::string head(text.substr(0, self_closing ? q - 1 : q));
  // The prefix must be declared where the property goes: on this description
  // or an element around it, all of which start before q. A declaration on a
  // later sibling description does not reach here, and a packet using an
  // undeclared prefix is rejected whole by strict XMP readers.
  const std::string_view prefix = property.substr(0, property.find(':'));
  if (!contains(text.substr(0, q), "xmlns:" + std::string(prefix) + "="))
    head += "\n    " + std::string(namespace_declaration);

  std::string block = "\n   <" + std::string(property) + ">\n    <rdf:Bag>\n";
  block += item_lines(values);
  block += "    </rdf:Bag>\n   </" + std::string(property) + ">\n";

  std::string tail = self_closing ? "  </rdf:Description>" : "";
  tail += text.substr(q + 1);
  return head + ">" + block + tail;
}

std::vector<std::string> leaf_keywords(const std::vector<std::string>& keywords) {
  std::vector<std::string> leaves;
  for (const auto& keyword : keywords) {
    const size_t bar = keyword.rfind('|');
    std::string leaf = bar == std::string::npos ? keyword : keyword.substr(bar + 1);
    bool seen = false;
    for (const auto& earlier : leaves) seen = seen || earlier == leaf;
    if (!seen) leaves.push_back(std::move(leaf));
  }
  return leaves;
}

std::vector<std::string> hierarchical_keywords(const std::vector<std::string>& keywords) {
  std::vector<std::string> out;
  for (const auto& keyword : keywords)
    if (keyword.find('|') != std::string::npos) out.push_back(keyword);
  return out;
}

}  // namespace trovana
