// trovana-cli: the import engine without a window.
//
// Exit status: 0 all well, 1 some files failed or stayed on the card (or the
// output could not be written), 2 the command line, the settings or the
// import checks were refused (a source not found or that cannot be read, a
// library or backup that cannot be written), or another import is writing to
// the same library or backup, or to one inside or around it, 130 the import
// was cancelled (Ctrl-C).

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "base/version.h"
#include "import/records_json.h"
#include "import/run.h"
#include "import/survey.h"
#include "import_output.h"
#include "plan/config.h"
#include "plan/scan.h"
#include "plan_output.h"
#include "platform/process.h"
#include "settings_file.h"
#include "survey_output.h"

namespace {

namespace fs = std::filesystem;
using namespace trovana;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kRefused = 2;
constexpr int kCancelled = 130;

constexpr const char* kUsage =
    "usage: trovana-cli [--dry-run | --survey] [--json] [SETTINGS.json]\n"
    "\n"
    "Imports photos and videos from a memory card or folder into a photo library,\n"
    "with the settings of SETTINGS.json (a settings record as JSON; keys left out\n"
    "take their defaults), or else with the settings stored by Trovana.\n"
    "\n"
    "  --dry-run   plan only: print where every file would go, copy nothing\n"
    "  --survey    what the card holds: counts, sizes, capture days, how many\n"
    "              photos are new and how many already in the library\n"
    "  --json      print one JSON object instead of text (the plan, or the\n"
    "              summary of the import)\n"
    "  -h, --help  show this help\n"
    "  --version   show the version\n"
    "\n"
    "While importing, progress goes to stderr. Ctrl-C stops the import cleanly\n"
    "after the current photo; a second Ctrl-C ends the program at once.\n"
    "\n"
    "Only one import at a time writes to a library or a backup folder, or to a\n"
    "folder inside or around it: another one is refused.\n"
    "\n"
    "Exit status: 0 all well, 1 some files failed, 2 the settings could not be\n"
    "read or failed a check (the source is not found or cannot be read, the\n"
    "library or the backup folder cannot be written), or another import is\n"
    "using the library or the backup folder, 130 cancelled.\n";

struct Options {
  bool dry_run = false;
  bool survey = false;
  bool json = false;
  bool help = false;
  bool version = false;
  std::optional<fs::path> settings;
};

// The options, or the reason they were refused.
std::optional<Options> parse_options(const std::vector<std::string>& arguments,
                                     std::string& refusal) {
  Options options;
  bool only_files = false;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view arg = arguments[i];
    if (!only_files && arg.size() > 1 && arg.front() == '-') {
      if (arg == "--dry-run") {
        options.dry_run = true;
      } else if (arg == "--survey") {
        options.survey = true;
      } else if (arg == "--json") {
        options.json = true;
      } else if (arg == "--help" || arg == "-h") {
        options.help = true;
      } else if (arg == "--version") {
        options.version = true;
      } else if (arg == "--") {
        only_files = true;
      } else {
        refusal = "unknown option '" + std::string(arg) + "'";
        return std::nullopt;
      }
      continue;
    }
    if (options.settings) {
      refusal = "only one settings file may be given";
      return std::nullopt;
    }
    options.settings = utf8_to_path(arg);
  }
  if (options.dry_run && options.survey) {
    refusal = "--dry-run and --survey cannot be given together";
    return std::nullopt;
  }
  return options;
}

int refuse(const std::string& message) {
  std::fprintf(stderr, "trovana-cli: %s\n", message.c_str());
  return kRefused;
}

// Flushes what was printed on stdout: kFailed, with the system's text, when
// it could not be written.
int finish_output() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "trovana-cli: stdout: %s\n",
                 std::system_category().message(errno).c_str());
    return kFailed;
  }
  return kOk;
}

int dry_run(const Config& config, bool json) {
  Result<ImportPlan> plan = plan_import(config);
  if (!plan.has_value()) return refuse(plan.error().message);

  // Output goes through a large buffer: a plan of tens of thousands of files
  // is printed in few writes.
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  if (json)
    cli::write_plan_json(plan.value(), stdout);
  else
    cli::write_plan_text(plan.value(), *config.source, stdout);
  return finish_output();
}

int survey(const Config& config, bool json) {
  const std::atomic<bool> never_cancelled{false};
  Result<Survey> surveyed = survey_source(config, never_cancelled);
  if (!surveyed.has_value()) return refuse(surveyed.error().message);
  if (json)
    cli::write_survey_json(surveyed.value(), stdout);
  else
    cli::write_survey_text(surveyed.value(), stdout);
  return finish_output();
}

// Ctrl-C (and SIGTERM, or closing the console on Windows) ask the import
// to stop after its current group (or inside a file larger than a batch); a
// second one ends the program at once, with the status of a cancelled
// import, whatever the import is waiting for. The part files it leaves are
// removed by the next import from the folders it writes to.
std::atomic<bool> cancel_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_stop_request() {
  if (cancel_requested.exchange(true, std::memory_order_relaxed)) exit_now(kCancelled);
  write_to_error_output("\ntrovana-cli: stopping after the current photo...\n");
}

int import(const Config& config, bool json) {
  if (auto checked = check_import(config); !checked.has_value()) {
    return refuse(checked.error().message);
  }
  set_stop_handler(on_stop_request);
  const bool bar = error_output_is_terminal();
  cli::ProgressDisplay display(stderr, bar, bar ? error_output_width() : 80);
  const Result<ImportSummary> outcome = run_import(config, cancel_requested, display);
  display.finish();
  set_stop_handler(nullptr);

  if (!outcome.has_value()) return refuse(outcome.error().message);
  const ImportSummary& summary = outcome.value();
  if (json) {
    // Streamed: the summary of a large import is never held twice as text.
    std::cout << summary_to_json(summary) << '\n';
    std::cout.flush();
    if (!std::cout) {
      std::fprintf(stderr, "trovana-cli: stdout: %s\n",
                   std::system_category().message(errno).c_str());
      return kFailed;
    }
  }
  if (summary.part_files_removed > 0) {
    std::fprintf(stderr, "removed %s part %s left by an interrupted import\n",
                 cli::group_digits(summary.part_files_removed).c_str(),
                 summary.part_files_removed == 1 ? "file" : "files");
  }
  std::fprintf(stderr, "%s\n", cli::summary_line(summary).c_str());
  for (const std::string& line : summary.errors) {
    std::fprintf(stderr, "%s\n", cli::printable(line).c_str());
  }
  if (summary.cancelled) return kCancelled;
  return summary.errors.empty() ? kOk : kFailed;
}

int run(int argc, char** argv) {
  std::string refusal;
  const std::optional<Options> options = parse_options(utf8_arguments(argc, argv), refusal);
  if (!options) {
    std::fprintf(stderr, "trovana-cli: %s\n%s", refusal.c_str(), kUsage);
    return kRefused;
  }
  if (options->help) {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? kOk : kFailed;
  }
  if (options->version) {
    std::printf("trovana-cli %.*s\n", static_cast<int>(version().size()), version().data());
    return std::fflush(stdout) == 0 ? kOk : kFailed;
  }
  Config config;
  if (options->settings) {
    Result<Config> read = cli::read_settings_file(*options->settings);
    if (!read.has_value()) return refuse(read.error().message);
    config = std::move(read).value();
  } else {
    config = cli::load_stored_settings();
  }
  if (options->survey) return survey(config, options->json);
  return options->dry_run ? dry_run(config, options->json) : import(config, options->json);
}

}  // namespace

int main(int argc, char** argv) {
  // The engine reports failures as results; what still throws here (memory
  // exhaustion, a library fault) ends the program with a message, not an abort.
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "trovana-cli: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "trovana-cli: unexpected failure\n");
  }
  return kFailed;
}
