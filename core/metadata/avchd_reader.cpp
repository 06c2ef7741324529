// AVCHD camera metadata: the "MDPM" records that camcorders and cameras put
// in an unregistered user-data message of the H.264 stream's supplemental
// enhancement information, inside an MPEG transport stream (.MTS, .M2TS).
#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "metadata/header_readers.h"

namespace trovana {
namespace {

// Only the start of the stream is read: the first access units carry the
// message, and a clip can be many gigabytes.
constexpr uint64_t kMaxFileBytes = 4 * 1024 * 1024;
constexpr size_t kMaxUnitBytes = 1024 * 1024;
constexpr size_t kReadPackets = 256;

constexpr uint8_t kMdpmUuid[20] = {0x17, 0xee, 0x8c, 0x60, 0xf8, 0x4d, 0x11, 0xd9, 0x8c, 0xd6,
                                   0x08, 0x00, 0x20, 0x0c, 0x9a, 0x66, 'M',  'D',  'P',  'M'};

int bcd(uint8_t byte) {
  const int high = byte >> 4;
  const int low = byte & 0xF;
  if (high > 9 || low > 9) return -1;
  return high * 10 + low;
}

// The MDPM records: a count, then 5-byte records of a tag and 4 bytes.
bool read_mdpm(const uint8_t* data, size_t size, HeaderReading& out) {
  if (size < 1) return false;
  const size_t count = data[0];
  std::array<std::optional<std::array<uint8_t, 4>>, 256> records;
  for (size_t i = 0; i < count && 1 + 5 * i + 5 <= size; ++i) {
    const uint8_t* record = data + 1 + 5 * i;
    std::array<uint8_t, 4> value{};
    std::memcpy(value.data(), record + 1, 4);
    if (!records[record[0]]) records[record[0]] = value;
  }
  // 0x18: time zone, then the year (2 BCD bytes) and month; 0x19: day,
  // hours, minutes and seconds, all BCD.
  if (records[0x18] && records[0x19]) {
    const auto& a = *records[0x18];
    const auto& b = *records[0x19];
    const int century = bcd(a[1]);
    const int year = bcd(a[2]);
    LocalDateTime when;
    when.year = century * 100 + year;
    when.month = bcd(a[3]);
    when.day = bcd(b[0]);
    when.hour = bcd(b[1]);
    when.minute = bcd(b[2]);
    when.second = bcd(b[3]);
    const bool valid =
        century >= 0 && year >= 0 && when.month >= 1 && when.day >= 1 &&
        std::chrono::year_month_day(std::chrono::year{when.year},
                                    std::chrono::month{static_cast<unsigned>(when.month)},
                                    std::chrono::day{static_cast<unsigned>(when.day)})
            .ok() &&
        when.hour >= 0 && when.hour <= 23 && when.minute >= 0 && when.minute <= 59 &&
        when.second >= 0 && when.second <= 59;
    if (valid) {
      out.taken = when;
      // Time zone byte: 0x20 west of UTC, bits 1-4 the hours, 0x01 half an
      // hour more; 0x40 says the hours include summer time, and 0x80 marks
      // an unset zone.
      const uint8_t zone = a[0];
      if ((zone & 0x80) == 0) {
        const int minutes = ((zone >> 1) & 0x0F) * 60 + ((zone & 0x01) != 0 ? 30 : 0);
        out.offset_seconds = ((zone & 0x20) != 0 ? -1 : 1) * minutes * 60;
      }
    }
  }
  // 0xE0: the maker's code.
  if (records[0xE0]) {
    switch (load_be16(records[0xE0]->data())) {
      case 0x0103:
        out.make = "Panasonic";
        break;
      case 0x0108:
        out.make = "Sony";
        break;
      case 0x1011:
        out.make = "Canon";
        break;
      case 0x1104:
        out.make = "JVC";
        break;
      default:
        break;
    }
  }
  // 0xE4-0xE6: Sony's model name, 12 bytes of text.
  if (out.make == "Sony" && records[0xE4]) {
    std::string model;
    for (int tag = 0xE4; tag <= 0xE6 && records[tag]; ++tag) {
      model.append(reinterpret_cast<const char*>(records[tag]->data()), 4);
    }
    out.model = clean_terminated_text(model);
  }
  return out.taken.has_value();
}

// The payload of an SEI NAL unit (emulation prevention removed): messages of
// a type and a size, each coded in runs of 0xFF bytes.
bool read_sei(const std::vector<uint8_t>& rbsp, HeaderReading& out) {
  size_t pos = 0;
  while (pos < rbsp.size()) {
    size_t type = 0;
    while (pos < rbsp.size() && rbsp[pos] == 0xFF) type += rbsp[pos++];
    if (pos >= rbsp.size()) return false;
    type += rbsp[pos++];
    size_t size = 0;
    while (pos < rbsp.size() && rbsp[pos] == 0xFF) size += rbsp[pos++];
    if (pos >= rbsp.size()) return false;
    size += rbsp[pos++];
    if (size > rbsp.size() - pos) return false;
    if (type == 5 && size > sizeof kMdpmUuid &&
        std::memcmp(rbsp.data() + pos, kMdpmUuid, sizeof kMdpmUuid) == 0) {
      return read_mdpm(rbsp.data() + pos + sizeof kMdpmUuid, size - sizeof kMdpmUuid, out);
    }
    pos += size;
  }
  return false;
}

// The SEI NAL units of an H.264 elementary stream fragment.
bool read_elementary_stream(const std::vector<uint8_t>& stream, HeaderReading& out) {
  size_t pos = 0;
  const size_t size = stream.size();
  auto next_start = [&](size_t from) {
    for (size_t i = from; i + 3 <= size; ++i) {
      if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) return i;
    }
    return size;
  };
  pos = next_start(0);
  while (pos < size) {
    const size_t begin = pos + 3;
    const size_t end = next_start(begin);
    if (begin < end && (stream[begin] & 0x1F) == 6) {
      std::vector<uint8_t> rbsp;
      rbsp.reserve(end - begin);
      int zeros = 0;
      for (size_t i = begin + 1; i < end; ++i) {
        if (zeros >= 2 && stream[i] == 3) {
          zeros = 0;
          continue;
        }
        zeros = stream[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(stream[i]);
      }
      if (read_sei(rbsp, out)) return true;
    }
    pos = end;
  }
  return false;
}

}  // namespace

HeaderReading read_avchd(ByteSource& source) {
  HeaderReading out;
  uint8_t probe[8];
  if (!source.read_exact(0, probe, sizeof probe)) return out;
  // 192-byte packets start with a 4-byte time code before the sync byte.
  const size_t packet = probe[0] == 0x47 ? 188 : (probe[4] == 0x47 ? 192 : 0);
  if (packet == 0) return out;
  const size_t prefix = packet - 188;

  std::vector<uint8_t> chunk(packet * kReadPackets);
  std::optional<uint16_t> video_pid;
  std::vector<uint8_t> unit;  // the PES payload of the current access unit
  bool in_unit = false;
  for (uint64_t offset = 0; offset < kMaxFileBytes; offset += chunk.size()) {
    const size_t got = source.read_at(offset, chunk.data(), chunk.size());
    for (size_t p = 0; p + packet <= got; p += packet) {
      const uint8_t* ts = chunk.data() + p + prefix;
      if (ts[0] != 0x47) return out;
      const bool unit_start = (ts[1] & 0x40) != 0;
      const auto pid = static_cast<uint16_t>((ts[1] & 0x1F) << 8 | ts[2]);
      const int adaptation = (ts[3] >> 4) & 0x3;
      size_t at = 4;
      if (adaptation == 2 || adaptation == 0) continue;  // no payload
      if (adaptation == 3) at += 1 + size_t{ts[4]};
      if (at >= 188) continue;
      const uint8_t* payload = ts + at;
      size_t payload_size = 188 - at;
      if (unit_start && payload_size >= 9 && payload[0] == 0 && payload[1] == 0 &&
          payload[2] == 1 && (payload[3] & 0xF0) == 0xE0) {
        // A new video PES packet: the previous access unit is complete.
        if (!video_pid) video_pid = pid;
        if (pid != *video_pid) continue;
        if (in_unit && read_elementary_stream(unit, out)) return out;
        unit.clear();
        in_unit = true;
        const size_t header = 9 + size_t{payload[8]};
        if (header >= payload_size) continue;
        payload += header;
        payload_size -= header;
      } else if (!video_pid || pid != *video_pid || !in_unit) {
        continue;
      }
      if (unit.size() + payload_size > kMaxUnitBytes) {
        if (read_elementary_stream(unit, out)) return out;
        unit.clear();
      }
      unit.insert(unit.end(), payload, payload + payload_size);
    }
    if (got < chunk.size()) break;
  }
  if (in_unit) read_elementary_stream(unit, out);
  if (!out.taken) return {};
  return out;
}

}  // namespace trovana
