/*
 * Builds small little-endian TIFF files in memory and has the ffmpeg command write short videos.
 * tiff_bytes lays out the header and the directory first, then fills the entries in turn while it
 * appends longer texts behind them, so each text's offset is the buffer's length at that moment.
 * write_tiff puts the same bytes in a file.
 */
#include "fixtures.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace trovana::test {
namespace {

void put16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
  out[at] = static_cast<uint8_t>(value & 0xFF);
  out[at + 1] = static_cast<uint8_t>(value >> 8);
}

void put32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::vector<uint8_t> tiff_bytes(const TiffFields& fields) {
  struct Entry {
    uint16_t tag;
    std::string text;
  };
  std::vector<Entry> entries;
  // Added in ascending tag order, which TIFF requires of a directory.
  if (fields.make) entries.push_back({0x010F, *fields.make});
  if (fields.model) entries.push_back({0x0110, *fields.model});
  if (fields.date_time) entries.push_back({0x0132, *fields.date_time});

  const size_t ifd = 8;
  // A 2-byte count, 12 bytes an entry, and a 4-byte link to the next directory, left zero for
  // none. Two entries take 30 bytes, so the first long text starts at 38.
  const size_t ifd_size = 2 + 12 * entries.size() + 4;
  std::vector<uint8_t> out(ifd + ifd_size, 0);
  out[0] = 'I';
  out[1] = 'I';
  put16(out, 2, 42);
  put32(out, 4, static_cast<uint32_t>(ifd));
  put16(out, ifd, static_cast<uint16_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t at = ifd + 2 + 12 * i;
    const std::string& text = entries[i].text;
    const auto count = static_cast<uint32_t>(text.size() + 1);
    put16(out, at, entries[i].tag);
    put16(out, at + 2, 2);  // ASCII
    put32(out, at + 4, count);
    // A value of at most four bytes sits in the entry itself: "abc" and its NUL just fit. The NUL
    // is already there, since the buffer started as zeros.
    if (count <= 4) {
      for (size_t k = 0; k < text.size(); ++k) out[at + 8 + k] = static_cast<uint8_t>(text[k]);
      continue;
    }
    put32(out, at + 8, static_cast<uint32_t>(out.size()));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    // TIFF offsets are word-aligned.
    if (out.size() % 2 != 0) out.push_back(0);
  }
  return out;
}

void write_tiff(const std::filesystem::path& path, const TiffFields& fields) {
  write_file(path, tiff_bytes(fields));
}

bool have_ffmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

void make_video(const std::filesystem::path& path, const std::string& options) {
  const std::string command =
      "ffmpeg -nostdin -y -v error -f lavfi -i color=c=black:s=16x16:d=0.1 " + options +
      " -c:v mpeg4 '" + path.string() + "'";
  // A fatal assertion leaves only this function; the calling test goes on unless it checks for the
  // failure.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace trovana::test
