// The tests' file helpers that are the same on every system (see temp_dir.h).
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "temp_dir.h"

namespace trovana::test {

void write_file(const std::filesystem::path& path, std::string_view contents) {
  // A bare file name has an empty parent path, and then there is no folder to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // A stream that failed to open stays failed through write, so this check catches that case too.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& contents) {
  // The explicit size keeps zero bytes inside the contents from ending the text early.
  write_file(path,
             std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, not an exception.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path realdata_dir() {
  return std::filesystem::path(TROVANA_REALDATA_DIR) / "public";
}

}  // namespace trovana::test
