// Test fixtures: tiny TIFF-structured files with known capture data (file
// times are in file_time.h), and tiny videos made by ffmpeg.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Fixture files get known times through these.
#include "file_time.h"

namespace trovana::test {

// What the IFD0 of a tiny little-endian TIFF file holds; each text is written
// as an ASCII entry with its terminating NUL.
struct TiffFields {
  std::optional<std::string> date_time;  // 0x0132, "2024:07:14 18:32:05"
  std::optional<std::string> make;       // 0x010F
  std::optional<std::string> model;      // 0x0110
};

// An 8-byte header, IFD0 at offset 8 with the requested entries sorted by tag,
// and the text values after it.
std::vector<uint8_t> tiff_bytes(const TiffFields& fields);

// Writes tiff_bytes(fields) to `path`, creating parent folders.
void write_tiff(const std::filesystem::path& path, const TiffFields& fields);

// Whether the ffmpeg command is there to make videos with.
bool have_ffmpeg();

// A tenth of a second of black video at `path`, the format chosen by its
// extension, with ffmpeg's output `options` (metadata, or a second input and
// its codec). A failure fails the test.
void make_video(const std::filesystem::path& path, const std::string& options);

}  // namespace trovana::test
