// The desktop's services on Windows, for the shells and trovana-cli: the
// settings folder, the programs folder that PhotoLab is searched in, the
// file manager, the source's volume and its ejection through PowerShell,
// and the processes these start. Linux has its own (GLib and GIO, in the
// desktop program); these are built on Windows only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace trovana {

// The user's roaming application-data folder (FOLDERID_RoamingAppData).
Result<std::filesystem::path> roaming_app_data_folder();

// The folder of config.json: org.trovana.app in the roaming folder.
Result<std::filesystem::path> user_settings_folder();

// The programs folder: the ProgramFiles environment variable, or
// "C:\Program Files" when it is unset or not valid Unicode.
std::filesystem::path programs_folder_or_default();

// A program and its arguments, as CreateProcessW receives them: `program`
// is found through the system's usual search when it has no folder.
struct CommandLine {
  std::wstring program;
  std::vector<std::wstring> arguments;
};

// The text CreateProcessW takes: the program and each argument quoted
// where they hold spaces, tabs or quotes, so that the C runtime's parsing
// gives back exactly the same arguments.
std::wstring command_line_text(const CommandLine& command);

// What ejects the volume `volume` (E:\ or E:): Windows PowerShell with
// -NoProfile, -Command and the script that asks the Shell to eject the
// drive item of that name (back-slashes at the end and every quote mark
// PowerShell reads as a single quote taken out first).
CommandLine ejection_command(std::string_view volume);

// A finished process: its exit code and its two outputs, as bytes.
struct ProcessOutcome {
  unsigned long exit_code = 0;
  std::string output;
  std::string error_output;
};

// Runs `command` with an empty standard input and both outputs captured,
// and waits for it. Fails with the system's text when it cannot start.
Result<ProcessOutcome> run_captured(const CommandLine& command);

// Starts `command` and lets it go (never waited for), in this process's
// working folder and environment. Fails with the system's text when it
// cannot start.
Result<void> start_detached(const CommandLine& command);

// Shows `folder` in the file manager ("explorer" FOLDER, started and let
// go).
Result<void> reveal_folder(std::string_view folder);

// Ejects `volume`: PowerShell's exit code alone decides; any other than 0
// fails with its error output (invalid UTF-8 repaired, white space trimmed
// at both ends; possibly empty).
Result<void> eject_volume(std::string_view volume);

// The root of the volume holding `path` (E:\, \\SERVER\SHARE\), upper
// case, or nothing for a relative path, the system drive (SystemDrive,
// else C:) in any case, or a root whose attributes cannot be read.
std::optional<std::string> source_volume(std::string_view path);

}  // namespace trovana
