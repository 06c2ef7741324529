// The desktop's services on Windows, under wine where wine can answer: the
// known folder, the programs folder and the PhotoLab search in it, processes
// started with their outputs captured, and the drive of a source. PowerShell
// under wine is a stub that does nothing, so the ejection is checked by the
// exact command line it runs.
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "photolab.h"
#include "platform/services.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the test and puts it back after.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t buffer[32768];
    const DWORD length = ::GetEnvironmentVariableW(name, buffer, 32768);
    if (length > 0) old_ = std::wstring(buffer, length);
    ::SetEnvironmentVariableW(name, value);
  }
  ~ScopedEnvironment() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

fs::path fresh_folder() {
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path folder = fs::temp_directory_path() / ("trovana-services-" + std::to_string(stamp));
  fs::create_directories(folder);
  return folder;
}

TEST(WindowsServices, SettingsLiveInTheRoamingApplicationDataFolder) {
  const fs::path roaming = roaming_app_data_folder().value();
  EXPECT_TRUE(roaming.is_absolute());
  EXPECT_TRUE(fs::is_directory(roaming)) << roaming;
  EXPECT_EQ(user_settings_folder().value(), roaming / "org.trovana.app");
  // Not from the environment: the known folder is the system's answer.
  const ScopedEnvironment appdata(L"APPDATA", L"C:\\elsewhere");
  EXPECT_EQ(roaming_app_data_folder().value(), roaming);
}

TEST(WindowsServices, ProgramsFolderFromTheEnvironmentElseTheDefault) {
  {
    const ScopedEnvironment programs(L"ProgramFiles", L"D:\\Programmes");
    EXPECT_EQ(programs_folder_or_default(), fs::path(L"D:\\Programmes"));
  }
  {
    const ScopedEnvironment programs(L"ProgramFiles", nullptr);
    EXPECT_EQ(programs_folder_or_default(), fs::path(L"C:\\Program Files"));
  }
}

TEST(WindowsServices, PhotoLabIsFoundInTheProgramsFolder) {
  const fs::path programs = fresh_folder();
  for (const char* version : {"DxO PhotoLab 7", "DxO PhotoLab 8"}) {
    fs::create_directories(programs / "DxO" / version);
    std::ofstream(programs / "DxO" / version / "DxO.PhotoLab.exe") << "MZ";
  }
  std::ofstream(programs / "DxO" / "DxO PhotoLab 9") << "a file, not a folder";
  const ScopedEnvironment variable(L"ProgramFiles", programs.c_str());
  EXPECT_EQ(find_photolab_in(programs_folder_or_default()),
            programs / "DxO" / "DxO PhotoLab 8" / "DxO.PhotoLab.exe");
  fs::remove_all(programs);
  EXPECT_EQ(find_photolab_in(programs_folder_or_default()), std::nullopt);
}

// The C runtime of the started program must read back the very arguments
// given; CommandLineToArgvW parses as it does.
TEST(WindowsServices, CommandLinesGiveBackTheirArguments) {
  const std::vector<std::wstring> arguments = {
      L"plain", L"", L"two words", L"E:\\DCIM\\100CANON", L"C:\\Photos with space\\",
      L"say \"hi\"", L"a\\\\\"b", L"trailing\\\\", L"tab\there", L"\u00c9t\u00e9 \u5199\u771f"};
  const std::wstring line = command_line_text(CommandLine{L"C:\\Program Files\\x.exe", arguments});
  int count = 0;
  wchar_t** parsed = ::CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(parsed, nullptr);
  std::vector<std::wstring> got(parsed + 1, parsed + count);
  EXPECT_EQ(std::wstring(parsed[0]), L"C:\\Program Files\\x.exe");
  ::LocalFree(parsed);
  EXPECT_EQ(got, arguments);
}

TEST(WindowsServices, EjectionRunsTheShellScriptOnTheVolumeName) {
  const std::wstring before = L"(New-Object -ComObject Shell.Application).Namespace(17).ParseName('";
  const std::wstring after = L"').InvokeVerb('Eject')";
  struct Case {
    const char* volume;
    const wchar_t* name;
  };
  for (const Case& c : {Case{"E:\\", L"E:"}, Case{"E:", L"E:"}, Case{"F:\\\\", L"F:"},
                        Case{"\\\\NAS\\PHOTOS\\", L"\\\\NAS\\PHOTOS"},
                        Case{"G:'; Remove-Item C:\\ -Recurse; '", L"G:; Remove-Item C:\\ -Recurse; "},
                        Case{"O'Brien's card\\", L"OBriens card"},
                        Case{"\\\\NAS\\d\u2019\u00e9t\u00e9\u2018; Remove-Item C:\\ -Recurse; \u201a\u201b",
                             L"\\\\NAS\\d\u00e9t\u00e9; Remove-Item C:\\ -Recurse; "}}) {
    const CommandLine command = ejection_command(c.volume);
    EXPECT_EQ(command.program, L"powershell");
    ASSERT_EQ(command.arguments.size(), 3u);
    EXPECT_EQ(command.arguments[0], L"-NoProfile");
    EXPECT_EQ(command.arguments[1], L"-Command");
    EXPECT_EQ(command.arguments[2], before + c.name + after) << c.volume;
  }
  EXPECT_EQ(command_line_text(ejection_command("E:\\")),
            L"powershell -NoProfile -Command \"(New-Object -ComObject "
            L"Shell.Application).Namespace(17).ParseName('E:').InvokeVerb('Eject')\"");
}

TEST(WindowsServices, ProcessesRunWithTheirOutputsCaptured) {
  const ProcessOutcome done =
      run_captured(CommandLine{L"cmd", {L"/c", L"echo out& echo  err 1>&2& exit 3"}}).value();
  EXPECT_EQ(done.exit_code, 3u);
  EXPECT_NE(done.output.find("out"), std::string::npos) << done.output;
  EXPECT_EQ(done.output.find("err"), std::string::npos) << done.output;
  EXPECT_NE(done.error_output.find("err"), std::string::npos) << done.error_output;

  // Standard input is empty: a program reading it ends.
  const ProcessOutcome reading = run_captured(CommandLine{L"cmd", {L"/c", L"more"}}).value();
  EXPECT_EQ(reading.exit_code, 0u);

  const Result<ProcessOutcome> missing = run_captured(CommandLine{L"no-such-program-here", {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().message.empty());
  EXPECT_FALSE(start_detached(CommandLine{L"no-such-program-here", {L"C:\\"}}).has_value());
  EXPECT_TRUE(start_detached(CommandLine{L"cmd", {L"/c", L"exit 0"}}).has_value());
}

TEST(WindowsServices, SourceVolumeIsTheDriveOrShareOutsideTheSystemDrive) {
  const ScopedEnvironment system(L"SystemDrive", L"c:");
  // A drive letter that names no drive here.
  const DWORD drives = ::GetLogicalDrives();
  char missing = 0;
  for (char letter = 'Q'; letter <= 'Y' && missing == 0; ++letter) {
    if ((drives & (1u << (letter - 'A'))) == 0) missing = letter;
  }
  ASSERT_NE(missing, 0);
  // Wine maps the root of the host's file system to Z:.
  ASSERT_NE(drives & (1u << ('Z' - 'A')), 0u);

  EXPECT_EQ(source_volume("z:\\DCIM\\100CANON"), std::optional<std::string>("Z:\\"));
  EXPECT_EQ(source_volume("C:\\DCIM"), std::nullopt);
  EXPECT_EQ(source_volume("c:\\DCIM"), std::nullopt);
  EXPECT_EQ(source_volume("DCIM\\100CANON"), std::nullopt);
  EXPECT_EQ(source_volume("\\DCIM"), std::nullopt);
  EXPECT_EQ(source_volume(std::string(1, missing) + ":\\DCIM"), std::nullopt);
  {
    const ScopedEnvironment other(L"SystemDrive", L"Z:");
    EXPECT_EQ(source_volume("z:\\DCIM"), std::nullopt);
    EXPECT_EQ(source_volume("C:\\DCIM"), std::optional<std::string>("C:\\"));
  }
  {
    const ScopedEnvironment unset(L"SystemDrive", nullptr);
    EXPECT_EQ(source_volume("C:\\DCIM"), std::nullopt);
  }
}

}  // namespace
}  // namespace trovana
