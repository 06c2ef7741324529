// Naming templates: "{YYYY}/{MM}/{DD}" and "{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}",
// their parsing, rendering into safe folder and file names, and the preview.
// Pure functions; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "metadata/capture.h"

namespace trovana {

enum class Variable { YYYY, YY, MM, MMMM, DD, hh, mm, ss, Make, Model, Lens, Name, Ext, seq };

struct TemplateToken {
  // A literal when `is_variable` is false.
  bool is_variable = false;
  std::string literal;
  Variable variable = Variable::YYYY;
  int width = 3;  // digits of {seq}

  bool operator==(const TemplateToken&) const = default;
};

struct Template {
  std::vector<TemplateToken> tokens;
  bool operator==(const Template&) const = default;
};

struct TemplateError {
  enum class Kind { unknown_variable, missing_brace, empty_template };
  Kind kind;
  std::string name;  // the trimmed variable name, for unknown_variable

  // "unknown variable {name}", "missing '}'" or "empty template".
  std::string message() const;
};

struct RenderContext {
  CaptureInfo capture;
  std::string name;  // {Name}
  std::string ext;   // {Ext}, without the dot
  std::string language;
  uint32_t counter = 0;  // {seq}
};

Result<Template, TemplateError> parse_template(std::string_view text);

std::string render_template(const Template& tpl, const RenderContext& context);

// The nested folder names under the destination; possibly empty. No name can
// climb out of the destination.
std::vector<std::string> render_folder(const Template& tpl, const RenderContext& context);

// A base file name without extension; never empty.
std::string render_file_name(const Template& tpl, const RenderContext& context);

std::string sanitize_component(std::string_view name);

// The example path shown while the user types, e.g. 2024/07/14/20240714_183205_001.NEF,
// or the first template error's message.
Result<std::string> preview_example(std::string_view folder_template,
                                    std::string_view filename_template, std::string_view language);

}  // namespace trovana
