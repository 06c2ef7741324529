// Random access to the bytes of a file or of a buffer, for the built-in
// header readers. A read past the end returns fewer bytes than asked for; a
// read error returns none. Never throws.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <span>

namespace trovana {

// Unsigned numbers of either byte order, from bytes known to be long enough.
inline uint16_t load_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(load_le16(p)) | static_cast<uint32_t>(load_le16(p + 2)) << 16;
}
inline uint32_t load_be32(const uint8_t* p) {
  return static_cast<uint32_t>(load_be16(p)) << 16 | static_cast<uint32_t>(load_be16(p + 2));
}
inline uint64_t load_be64(const uint8_t* p) {
  return static_cast<uint64_t>(load_be32(p)) << 32 | load_be32(p + 4);
}

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual size_t read_at(uint64_t offset, uint8_t* out, size_t size) = 0;
  // The size of the whole file or buffer; none when it cannot be told.
  virtual std::optional<uint64_t> size() = 0;

  bool read_exact(uint64_t offset, uint8_t* out, size_t size) {
    return read_at(offset, out, size) == size;
  }
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t read_at(uint64_t offset, uint8_t* out, size_t size) override {
    if (offset >= bytes_.size()) return 0;
    const size_t available = std::min<uint64_t>(size, bytes_.size() - offset);
    if (available > 0) std::memcpy(out, bytes_.data() + offset, available);
    return available;
  }

  std::optional<uint64_t> size() override { return bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
};

class FileSource final : public ByteSource {
 public:
  explicit FileSource(const std::filesystem::path& path) : stream_(path, std::ios::binary) {}

  bool is_open() const { return stream_.is_open(); }

  size_t read_at(uint64_t offset, uint8_t* out, size_t size) override {
    // The stream buffer throws on read errors (a folder, a failing card).
    try {
      return read_checked(offset, out, size);
    } catch (...) {
      return 0;
    }
  }

  std::optional<uint64_t> size() override {
    try {
      const std::streampos end = stream_.rdbuf()->pubseekoff(0, std::ios::end, std::ios::in);
      if (end == std::streampos(-1)) return std::nullopt;
      return static_cast<uint64_t>(static_cast<std::streamoff>(end));
    } catch (...) {
      return std::nullopt;
    }
  }

 private:
  size_t read_checked(uint64_t offset, uint8_t* out, size_t size) {
    if (offset > static_cast<uint64_t>(std::numeric_limits<std::streamoff>::max())) return 0;
    std::filebuf* buffer = stream_.rdbuf();
    if (buffer->pubseekpos(static_cast<std::streamoff>(offset), std::ios::in) !=
        std::streampos(static_cast<std::streamoff>(offset))) {
      return 0;
    }
    const std::streamsize got =
        buffer->sgetn(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size));
    return got > 0 ? static_cast<size_t>(got) : 0;
  }

  std::ifstream stream_;
};

}  // namespace trovana
