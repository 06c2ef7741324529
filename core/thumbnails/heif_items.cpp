/*
 * Finds the coded thumbnail of a HEIF file and reads its bytes without decoding them.
 * read_heif_picture walks the top-level boxes to the meta box, loads that box whole and hands it
 * to choose_heif_picture, which only parses memory and returns a picture description with a list
 * of extents; the reader then fetches those extents. Parsing goes through Cursor and boxes_in, and
 * the item table must be filled by read_items before associations and locations are attached,
 * since those two skip unknown ids. Boxes, type names and the idat span are views into the meta
 * bytes, which must outlive them.
 */
#include "thumbnails/heif_items.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "metadata/byte_source.h"

namespace trovana {

namespace fs = std::filesystem;

namespace {

// Bounds on what a damaged or hostile file can make this read or keep.
constexpr uint64_t kMaxMetaBytes = 4 << 20;
// Bounds the sum of an item's extents, not each extent alone.
constexpr uint64_t kMaxPictureBytes = 64 << 20;
constexpr int kMaxTopBoxes = 64;
constexpr int kMaxSide = 16384;

// A cursor over bytes known to be in memory; every read is checked, and a
// read past the end leaves the cursor failed.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  // Gives 0 once the cursor has failed, so a loop that runs while bytes are left also ends on
  // damage.
  size_t left() const { return ok_ ? bytes_.size() - at_ : 0; }
  size_t at() const { return at_; }

  // Big-endian. take() has already moved at_ past the number, hence the indexing back from it:
  // bytes 01 02 give 1 << 8 | 2 = 258. A size of 0 succeeds and gives 0, which read_locations
  // needs for absent fields. A failed read gives 0 too, so callers must ask ok() before they trust
  // a value.
  uint64_t number(size_t size) {
    if (!take(size)) return 0;
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value = value << 8 | bytes_[at_ - size + i];
    return value;
  }
  uint8_t u8() { return static_cast<uint8_t>(number(1)); }
  uint16_t u16() { return static_cast<uint16_t>(number(2)); }
  uint32_t u32() { return static_cast<uint32_t>(number(4)); }
  std::string_view four_cc() {
    if (!take(4)) return {};
    return {reinterpret_cast<const char*>(bytes_.data() + at_ - 4), 4};
  }
  void skip(size_t size) { take(size); }
  // Up to the end of a NUL-ended text.
  void skip_text() {
    while (ok_ && at_ < bytes_.size() && bytes_[at_] != 0) ++at_;
    skip(1);
  }

 private:
  bool take(size_t size) {
    // at_ never exceeds the size, so the subtraction cannot wrap, whereas at_ + size could with a
    // huge size taken from the file.
    if (!ok_ || size > bytes_.size() - at_) {
      ok_ = false;
      return false;
    }
    at_ += size;
    return true;
  }

  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

// Both members are views into the parsed bytes; copying a Box copies no data.
struct Box {
  std::string_view type;
  std::span<const uint8_t> payload;  // after the header
};

// The boxes laid end to end in `bytes`; stops at the first damaged one.
std::vector<Box> boxes_in(std::span<const uint8_t> bytes) {
  std::vector<Box> boxes;
  Cursor in(bytes);
  while (in.left() >= 8) {
    const size_t start = in.at();
    uint64_t size = in.u32();
    const std::string_view type = in.four_cc();
    // A 32-bit size of 1 means that a 64-bit size follows the type, which makes the header 16
    // bytes instead of 8; a size of 0 means the box runs to the end of `bytes`.
    if (size == 1) size = in.number(8);
    if (size == 0) size = bytes.size() - start;
    const size_t header = in.at() - start;
    // The size counts the header, so one smaller than the header would wrap in the subtraction
    // below. A size of 20 with an 8-byte header leaves a payload of 12. As an accepted box is at
    // least 8 bytes long, the loop moves forward each time.
    if (!in.ok() || size < header || size > bytes.size() - start) break;
    boxes.push_back({type, bytes.subspan(in.at(), static_cast<size_t>(size - header))});
    in.skip(static_cast<size_t>(size - header));
  }
  return boxes;
}

// The first box of that type wins. The pointer goes into `boxes`, so the vector must stay alive
// and unchanged while it is used.
const Box* child(const std::vector<Box>& boxes, std::string_view type) {
  for (const Box& box : boxes)
    if (box.type == type) return &box;
  return nullptr;
}

// What the meta box says of one item, gathered from three boxes: read_items sets the type,
// read_associations the properties, read_locations the rest.
struct Item {
  std::string_view type;
  std::vector<uint16_t> properties;  // 1-based indexes into ipco
  bool has_location = false;
  int construction = 0;  // 0: offsets in the file, 1: in the meta box's idat
  std::vector<std::pair<uint64_t, uint64_t>> extents;
};

void read_items(const Box& iinf, std::map<uint32_t, Item>& items) {
  Cursor in(iinf.payload);
  const uint8_t version = in.u8();
  in.skip(3);
  in.skip(version == 0 ? 2 : 4);  // the count: the boxes themselves tell
  if (!in.ok()) return;
  for (const Box& infe : boxes_in(iinf.payload.subspan(in.at()))) {
    if (infe.type != "infe") continue;
    Cursor e(infe.payload);
    const uint8_t v = e.u8();
    e.skip(3);
    if (v < 2) continue;  // the old form names no item type
    // Version 2 has 16-bit ids and later ones 32-bit; the wrong width would shift the fields after
    // it.
    const uint32_t id = v == 2 ? e.u16() : e.u32();
    e.skip(2);  // protection index
    const std::string_view type = e.four_cc();
    if (e.ok()) items[id].type = type;
  }
}

// The items that are thumbnails of `primary` (iref thmb).
std::vector<uint32_t> thumbnails_of(const Box& iref, uint32_t primary) {
  std::vector<uint32_t> found;
  Cursor in(iref.payload);
  const uint8_t version = in.u8();
  in.skip(3);
  if (!in.ok()) return found;
  const size_t id_size = version == 0 ? 2 : 4;
  for (const Box& reference : boxes_in(iref.payload.subspan(in.at()))) {
    if (reference.type != "thmb") continue;
    Cursor r(reference.payload);
    const auto from = static_cast<uint32_t>(r.number(id_size));
    const uint16_t count = r.u16();
    for (uint16_t i = 0; i < count && r.ok(); ++i) {
      // ok() is asked after the read because a failed read gives 0, which would match a primary id
      // of 0.
      if (static_cast<uint32_t>(r.number(id_size)) == primary && r.ok()) found.push_back(from);
    }
  }
  return found;
}

void read_associations(const Box& ipma, std::map<uint32_t, Item>& items) {
  Cursor in(ipma.payload);
  const uint8_t version = in.u8();
  in.skip(2);
  // The lowest flag bit selects 16-bit associations over 8-bit ones. The top bit of each is a flag
  // and not part of the index, so it is masked off: 0x83 in the narrow form is property 3.
  const bool wide = (in.u8() & 1) != 0;
  const uint32_t count = in.u32();
  for (uint32_t i = 0; i < count && in.ok(); ++i) {
    const uint32_t id = version < 1 ? in.u16() : in.u32();
    const uint8_t associations = in.u8();
    std::vector<uint16_t> indexes;
    for (uint8_t a = 0; a < associations && in.ok(); ++a) {
      indexes.push_back(wide ? static_cast<uint16_t>(in.u16() & 0x7FFF)
                             : static_cast<uint16_t>(in.u8() & 0x7F));
    }
    if (in.ok()) {
      // Only items that read_items listed are filled in; looking up with find keeps stray ids from
      // creating entries.
      if (auto found = items.find(id); found != items.end()) found->second.properties = indexes;
    }
  }
}

void read_locations(const Box& iloc, std::map<uint32_t, Item>& items) {
  Cursor in(iloc.payload);
  const uint8_t version = in.u8();
  in.skip(3);
  const uint8_t sizes = in.u8();
  // Each half byte is a field width in bytes: 0x48 means 4-byte offsets and 8-byte lengths. A
  // width of 0 means the field is absent and reads as 0.
  const size_t offset_size = sizes >> 4, length_size = sizes & 15;
  const uint8_t more = in.u8();
  const size_t base_size = more >> 4, index_size = version >= 1 ? more & 15 : 0;
  const uint32_t count = version < 2 ? in.u16() : in.u32();
  for (uint32_t i = 0; i < count && in.ok(); ++i) {
    const uint32_t id = version < 2 ? in.u16() : in.u32();
    int construction = 0;
    if (version >= 1) construction = in.u16() & 15;
    in.skip(2);  // data reference: this file
    const uint64_t base = in.number(base_size);
    const uint16_t extent_count = in.u16();
    std::vector<std::pair<uint64_t, uint64_t>> extents;
    for (uint16_t e = 0; e < extent_count && in.ok(); ++e) {
      in.skip(index_size);
      const uint64_t offset = in.number(offset_size);
      const uint64_t length = in.number(length_size);
      extents.emplace_back(base + offset, length);
    }
    // Stops before storing, so an item whose extents were cut short gets no location and
    // describe() turns it down.
    if (!in.ok()) break;
    if (auto found = items.find(id); found != items.end()) {
      found->second.has_location = true;
      found->second.construction = construction;
      found->second.extents = std::move(extents);
    }
  }
}

// The item's turns (irot: quarter turns anticlockwise) and mirrors (imir:
// about the vertical axis, 0, or the horizontal one, 1), applied in the order
// the item lists them, as a map of picture coordinates (x right, y down),
// then as the EXIF orientation that does the same.
struct Transform {
  // The defaults are the identity, the start for an item without turns or mirrors.
  int xx = 1, xy = 0, yx = 0, yy = 1;  // x' = xx x + xy y, y' = yx x + yy y

  // This, then `next`.
  void then(const Transform& next) {
    *this = {next.xx * xx + next.xy * yx, next.xx * xy + next.xy * yy, next.yx * xx + next.yy * yx,
             next.yx * xy + next.yy * yy};
  }
  bool operator==(const Transform&) const = default;
};

// With y pointing down, x' = y and y' = -x take the right-hand point (1, 0) to (0, -1), the top.
constexpr Transform kQuarterAnticlockwise{0, 1, -1, 0};
constexpr Transform kMirrorLeftRight{-1, 0, 0, 1};
constexpr Transform kMirrorTopBottom{1, 0, 0, -1};

// Entry i of the table is the map of orientation i + 1. A quarter turn anticlockwise, {0, 1, -1,
// 0}, is the last entry and gives 8; followed by a left-right mirror it becomes {0, -1, -1, 0} and
// gives 7. Turns and mirrors combine to these eight maps alone.
int exif_orientation(const Transform& transform) {
  static constexpr Transform kByOrientation[] = {
      {1, 0, 0, 1}, {-1, 0, 0, 1}, {-1, 0, 0, -1}, {1, 0, 0, -1},
      {0, 1, 1, 0}, {0, -1, 1, 0}, {0, -1, -1, 0}, {0, 1, -1, 0},
  };
  for (int i = 0; i < 8; ++i)
    if (kByOrientation[i] == transform) return i + 1;
  return 1;
}

}  // namespace

std::optional<HeifChoice> choose_heif_picture(std::span<const uint8_t> meta, uint64_t file_size,
                                              int long_side) {
  const std::vector<Box> top = boxes_in(meta);
  if (top.empty() || top[0].type != "meta" || top[0].payload.size() < 4) return std::nullopt;
  // The meta box starts with 4 bytes of version and flags; its child boxes come after them.
  const std::vector<Box> boxes = boxes_in(top[0].payload.subspan(4));
  const Box* pitm = child(boxes, "pitm");
  const Box* iinf = child(boxes, "iinf");
  const Box* iloc = child(boxes, "iloc");
  const Box* iprp = child(boxes, "iprp");
  if (!pitm || !iinf || !iloc || !iprp) return std::nullopt;

  Cursor p(pitm->payload);
  const uint8_t pitm_version = p.u8();
  p.skip(3);
  const uint32_t primary = pitm_version == 0 ? p.u16() : p.u32();
  if (!p.ok()) return std::nullopt;

  std::map<uint32_t, Item> items;
  read_items(*iinf, items);
  const std::vector<Box> properties_boxes = boxes_in(iprp->payload);
  const Box* ipco = child(properties_boxes, "ipco");
  const Box* ipma = child(properties_boxes, "ipma");
  if (!ipco || !ipma) return std::nullopt;
  const std::vector<Box> properties = boxes_in(ipco->payload);
  read_associations(*ipma, items);
  read_locations(*iloc, items);

  struct Candidate {
    uint32_t id;
    HeifPicture picture;
  };
  // Turns an item into a candidate, or nothing when it has no location, another coding, no decoder
  // record or no usable size. It needs the item table complete.
  const auto describe = [&](uint32_t id) -> std::optional<Candidate> {
    const auto found = items.find(id);
    if (found == items.end() || !found->second.has_location) return std::nullopt;
    const Item& item = found->second;
    HeifPicture picture;
    std::string_view config_type;
    if (item.type == "hvc1") {
      picture.codec = HeifPicture::Codec::hevc;
      config_type = "hvcC";
    } else if (item.type == "av01") {
      picture.codec = HeifPicture::Codec::av1;
      config_type = "av1C";
    } else {
      return std::nullopt;  // a grid of tiles, or no picture
    }
    Transform shown;
    for (const uint16_t index : item.properties) {
      // Index 0 stands for no property, and one past the end of ipco is ignored, which keeps the
      // 1-based lookup below in range.
      if (index == 0 || index > properties.size()) continue;
      const Box& property = properties[index - 1];
      if (property.type == config_type) {
        picture.config.assign(property.payload.begin(), property.payload.end());
      } else if (property.type == "ispe") {
        Cursor in(property.payload);
        in.skip(4);
        const uint32_t width = in.u32(), height = in.u32();
        // A refused size leaves width at 0, which the check after the loop takes as unusable.
        if (in.ok() && width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide) {
          picture.width = static_cast<int>(width);
          picture.height = static_cast<int>(height);
        }
      } else if (property.type == "irot" && !property.payload.empty()) {
        // The low two bits count the quarter turns: 3 of them give {0, -1, 1, 0}, orientation 6.
        for (int turn = 0; turn < (property.payload[0] & 3); ++turn)
          shown.then(kQuarterAnticlockwise);
      } else if (property.type == "imir" && !property.payload.empty()) {
        shown.then((property.payload[0] & 1) == 0 ? kMirrorLeftRight : kMirrorTopBottom);
      }
    }
    if (picture.config.empty() || picture.width == 0) return std::nullopt;
    picture.orientation = exif_orientation(shown);
    return Candidate{id, std::move(picture)};
  };

  std::vector<Candidate> thumbnails;
  if (const Box* iref = child(boxes, "iref")) {
    for (const uint32_t id : thumbnails_of(*iref, primary)) {
      if (auto candidate = describe(id)) thumbnails.push_back(std::move(*candidate));
    }
  }
  std::optional<Candidate> chosen;
  const auto side = [](const Candidate& c) { return std::max(c.picture.width, c.picture.height); };
  // Ascending order makes the first that covers `long_side` the smallest such one, and the last
  // the largest. With sides 160, 320 and 640, a request for 256 takes 320 and a request for 1000
  // takes 640.
  std::sort(thumbnails.begin(), thumbnails.end(),
            [&](const Candidate& a, const Candidate& b) { return side(a) < side(b); });
  for (Candidate& candidate : thumbnails) {
    if (side(candidate) >= long_side) {
      chosen = std::move(candidate);
      break;
    }
  }
  if (!chosen && !thumbnails.empty()) chosen = std::move(thumbnails.back());
  if (!chosen) chosen = describe(primary);
  if (!chosen) return std::nullopt;

  // describe() found this id in the map, so the lookup adds no entry.
  const Item& item = items[chosen->id];
  HeifChoice choice;
  choice.picture = std::move(chosen->picture);
  choice.in_meta = item.construction == 1;
  if (choice.in_meta) {
    const Box* idat = child(boxes, "idat");
    if (!idat) return std::nullopt;
    // Still a view into the caller's `meta`, which must be kept until the extents have been
    // copied.
    choice.meta_data = idat->payload;
  } else if (item.construction != 0) {
    // Offsets can be resolved only against the file or the idat; other ways of construction are
    // refused.
    return std::nullopt;
  }
  uint64_t total = 0;
  const uint64_t limit = choice.in_meta ? choice.meta_data.size() : file_size;
  for (const auto& [offset, length] : item.extents) {
    // A length of 0 runs to the end of the data.
    const uint64_t size = length == 0 && offset <= limit ? limit - offset : length;
    // The order matters: the offset is tested before limit - offset is formed, and total never
    // passes kMaxPictureBytes, so neither subtraction wraps.
    if (offset > limit || size > limit - offset || size > kMaxPictureBytes - total) {
      return std::nullopt;
    }
    total += size;
    choice.extents.emplace_back(offset, size);
  }
  if (total == 0) return std::nullopt;
  return choice;
}

std::optional<HeifPicture> read_heif_picture(const fs::path& path, int long_side) {
  FileSource file(path);
  if (!file.is_open()) return std::nullopt;
  const std::optional<uint64_t> size = file.size();
  if (!size) return std::nullopt;
  // The top boxes up to the meta box: ftyp first, naming a HEIF brand.
  uint64_t at = 0;
  std::vector<uint8_t> meta;
  for (int boxes = 0; boxes < kMaxTopBoxes && at + 8 <= *size; ++boxes) {
    uint8_t header[16];
    if (!file.read_exact(at, header, 8)) return std::nullopt;
    uint64_t box_size = load_be32(header);
    const std::string_view type(reinterpret_cast<const char*>(header + 4), 4);
    if (box_size == 1) {
      if (!file.read_exact(at + 8, header + 8, 8)) return std::nullopt;
      box_size = load_be64(header + 8);
    }
    if (box_size == 0) box_size = *size - at;
    // Keeps `at` within the file and moves it at least 8 bytes per box.
    if (box_size < 8 || box_size > *size - at) return std::nullopt;
    if (boxes == 0 && type != "ftyp") return std::nullopt;
    if (type == "meta") {
      if (box_size > kMaxMetaBytes) return std::nullopt;
      meta.resize(static_cast<size_t>(box_size));
      if (!file.read_exact(at, meta.data(), meta.size())) return std::nullopt;
      break;
    }
    at += box_size;
  }
  if (meta.empty()) return std::nullopt;
  std::optional<HeifChoice> choice = choose_heif_picture(meta, *size, long_side);
  if (!choice) return std::nullopt;
  HeifPicture& picture = choice->picture;
  // Extents are joined in their listed order, as one picture may be stored in pieces. Their ranges
  // were checked against the idat or the file size when the picture was chosen.
  for (const auto& [offset, length] : choice->extents) {
    const size_t start = picture.data.size();
    picture.data.resize(start + static_cast<size_t>(length));
    if (choice->in_meta) {
      std::copy_n(choice->meta_data.begin() + static_cast<ptrdiff_t>(offset),
                  static_cast<size_t>(length),
                  picture.data.begin() + static_cast<ptrdiff_t>(start));
    } else if (!file.read_exact(offset, picture.data.data() + start, static_cast<size_t>(length))) {
      return std::nullopt;
    }
  }
  // The picture is a member of `choice`, so without the move its buffers would be copied.
  return std::move(choice->picture);
}

}  // namespace trovana
