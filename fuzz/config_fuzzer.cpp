// The settings reader: config_from_text under both rule sets, and the writer
// config_to_text on every record read.
//
// Properties: a record read from JSON can always be written (it holds no
// path without an exact UTF-8 form), in both layouts, and reading the text
// written gives the same record again under both rule sets; the stored rules
// only add refusals to the argument rules (what they accept, the argument
// rules read the same way); error messages are valid UTF-8 (they reach the
// page inside JSON).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_check.h"
#include "plan/config.h"

using namespace trovana;

namespace {

void check_round_trip(const Config& config) {
  for (const JsonLayout layout : {JsonLayout::compact, JsonLayout::indented}) {
    const auto written = config_to_text(config, layout);
    FUZZ_CHECK(written.has_value(), "config_to_text failed: " + written.error().message);
    for (const SettingsText rules : {SettingsText::stored, SettingsText::argument}) {
      const auto read = config_from_text(written.value(), rules);
      FUZZ_CHECK(read.has_value(), "the text written does not read back: " + read.error().message +
                                       "\n" + written.value());
      FUZZ_CHECK(read.value() == config, "read back as another record:\n" + written.value());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto stored = config_from_text(text, SettingsText::stored);
  const auto argument = config_from_text(text, SettingsText::argument);
  if (!stored.has_value()) {
    FUZZ_CHECK(is_valid_utf8(stored.error().message), fuzz::printable(stored.error().message));
  }
  if (!argument.has_value()) {
    FUZZ_CHECK(is_valid_utf8(argument.error().message), fuzz::printable(argument.error().message));
  }
  if (stored.has_value()) {
    FUZZ_CHECK(argument.has_value() && argument.value() == stored.value(),
               "accepted as config.json but not read the same as an argument");
  }
  if (argument.has_value()) {
    check_round_trip(argument.value());
    // The import checks, for the template parser and the path comparison (no property).
    (void)check_import(argument.value());
  }
  return 0;
}
