// Keyword sidecars: the user's keywords go into an XMP file beside each
// imported photo. An existing sidecar is completed by plain text searches (no
// XML parser); one whose layout is not recognised is left as it is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovana {

enum class SidecarAction { created, updated, skipped };

// Writes a new sidecar at `path` holding `keywords` (normalized: pieces joined
// by "|", no duplicates). Never replaces an existing file: skipped then, and
// on any write or flush failure.
SidecarAction create_keyword_sidecar(const std::filesystem::path& path,
                                     const std::vector<std::string>& keywords);

// Completes the existing sidecar at `path`; updated also when every keyword
// was already there (the file is then not written). Skipped, the file
// unchanged, when it cannot be read, is not UTF-8, its layout is not
// recognised, or the new text cannot be put in place.
SidecarAction write_keyword_sidecar(const std::filesystem::path& path,
                                    const std::vector<std::string>& keywords);

// Adds `values` missing from the bag of `property` ("dc:subject") in `text`,
// adding the property to the first rdf:Description when it is absent, with
// `namespace_declaration` (`xmlns:dc="..."`) unless the prefix is already
// declared on that description or an element around it. Nothing when the
// layout is not recognised.
std::optional<std::string> merge_property(std::string_view text, std::string_view property,
                                          std::string_view namespace_declaration,
                                          const std::vector<std::string>& values);

// The value lists of the two properties: the last piece of each keyword
// (each once), and the keywords holding a "|".
std::vector<std::string> leaf_keywords(const std::vector<std::string>& keywords);
std::vector<std::string> hierarchical_keywords(const std::vector<std::string>& keywords);

}  // namespace trovana
