/*
 * Pins how the Config record behaves when it is read from JSON, written to JSON and checked before
 * an import. Reading has two routes, config_from_json for a decoded value and config_from_text for
 * raw text, and shared tables run through both wherever the results must agree. Writing is
 * compared with exact text, so key order, spacing and escapes are part of what is fixed here.
 * Reading takes a template as a plain string even when it is broken; check_import is the step that
 * rejects it, stopping at the first fault in a fixed order. Each test builds its own records, so
 * the tests can run in any order.
 */
#include "plan/config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "result_matchers.h"

namespace trovana {
namespace {

using test::IsOk;

using Json = nlohmann::ordered_json;

// The adjacent raw strings join into one line with no spaces or line breaks. The comparison is on
// whole strings, so a new field, a changed default or another key order must be carried over here,
// into kDefaultIndented and into kKeys together.
constexpr const char* kDefaultCompact =
    R"({"language":"fr","source":null,"destination":null,"backup_destination":null,)"
    R"("mode":"copy","folder_template":"{YYYY}/{MM}/{DD}",)"
    R"("filename_template":"{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}","video_mode":"separate",)"
    R"("video_template":"Videos","duplicates":"hash_compare",)"
    R"("date_fallback":"created_then_modified","pair_mode":"both","open_photolab":false,)"
    R"("open_folder":false,"keywords":[]})";

// Two spaces per level, a space after each colon, an empty array kept as [] on its own key's line,
// and no line break after the closing brace.
constexpr const char* kDefaultIndented = R"({
  "language": "fr",
  "source": null,
  "destination": null,
  "backup_destination": null,
  "mode": "copy",
  "folder_template": "{YYYY}/{MM}/{DD}",
  "filename_template": "{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}",
  "video_mode": "separate",
  "video_template": "Videos",
  "duplicates": "hash_compare",
  "date_fallback": "created_then_modified",
  "pair_mode": "both",
  "open_photolab": false,
  "open_folder": false,
  "keywords": []
})";

// The order matters as much as the names: the written object is walked key by key and compared
// with this list as a sequence.
constexpr const char* kKeys[] = {"language",           "source",        "destination",
                                 "backup_destination", "mode",          "folder_template",
                                 "filename_template",  "video_mode",    "video_template",
                                 "duplicates",         "date_fallback", "pair_mode",
                                 "open_photolab",      "open_folder",   "keywords"};

// The smallest change to a default record that passes check_import: both required paths set and
// neither inside the other. The default templates are valid as they stand, so a test that breaks
// one thing in this record knows which fault to expect.
Config valid_import() {
  Config config;
  config.source = "/media/card";
  config.destination = "/home/me/Photos";
  return config;
}

// These words are the ones the reader accepts and the ones its "expected one of" messages list, so
// changing one changes the format of stored settings as well as the error texts.
TEST(ConfigEnums, JsonValues) {
  EXPECT_EQ(to_string(Mode::copy), "copy");
  EXPECT_EQ(to_string(Mode::move), "move");
  EXPECT_EQ(to_string(VideoMode::include), "include");
  EXPECT_EQ(to_string(VideoMode::exclude), "exclude");
  EXPECT_EQ(to_string(VideoMode::separate), "separate");
  EXPECT_EQ(to_string(DuplicatePolicy::hash_compare), "hash_compare");
  EXPECT_EQ(to_string(DuplicatePolicy::skip), "skip");
  EXPECT_EQ(to_string(DuplicatePolicy::rename), "rename");
  EXPECT_EQ(to_string(DuplicatePolicy::overwrite), "overwrite");
  EXPECT_EQ(to_string(DateFallback::created_then_modified), "created_then_modified");
  EXPECT_EQ(to_string(DateFallback::created), "created");
  EXPECT_EQ(to_string(DateFallback::modified), "modified");
  EXPECT_EQ(to_string(PairMode::both), "both");
  EXPECT_EQ(to_string(PairMode::raw_only), "raw_only");
  EXPECT_EQ(to_string(PairMode::jpeg_only), "jpeg_only");
}

TEST(ConfigRead, EmptyObjectIsTheDefaultRecord) {
  auto config = config_from_json(Json::object());
  ASSERT_THAT(config, IsOk());
  const Config& c = config.value();
  // Equality with Config{} alone would still hold if a default changed, since both sides would
  // change together. The field checks below fix the actual values.
  EXPECT_EQ(c, Config{});
  EXPECT_EQ(c.language, "fr");
  EXPECT_FALSE(c.source.has_value());
  EXPECT_FALSE(c.destination.has_value());
  EXPECT_FALSE(c.backup_destination.has_value());
  EXPECT_EQ(c.mode, Mode::copy);
  EXPECT_EQ(c.folder_template, "{YYYY}/{MM}/{DD}");
  EXPECT_EQ(c.filename_template, "{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}");
  EXPECT_EQ(c.video_mode, VideoMode::separate);
  EXPECT_EQ(c.video_template, "Videos");
  EXPECT_EQ(c.duplicates, DuplicatePolicy::hash_compare);
  EXPECT_EQ(c.date_fallback, DateFallback::created_then_modified);
  EXPECT_EQ(c.pair_mode, PairMode::both);
  EXPECT_FALSE(c.open_photolab);
  EXPECT_FALSE(c.open_folder);
  EXPECT_TRUE(c.keywords.empty());

  // Blanks, tabs and line breaks on either side of the value are allowed; other trailing text is a
  // syntax error.
  auto from_text = config_from_text(" \t\r\n{}\n");
  ASSERT_THAT(from_text, IsOk());
  EXPECT_EQ(from_text.value(), Config{});
}

// Each row gives a piece of JSON and the whole record it must produce. Comparing whole records
// shows both that the named field was set and that no other field moved away from its default.
TEST(ConfigRead, EachFieldOnItsOwn) {
  struct Case {
    std::string json;
    Config expected;
  };
  // Starts from a default record and applies one change, so a row spells out just its difference.
  // The parameter is auto because each lambda has its own type.
  auto with = [](auto change) {
    Config config;
    change(config);
    return config;
  };
  // Reading checks types and enum words, not meaning: the unclosed "{YYYY" and the empty filename
  // template are stored as given, and check_import refuses them later. Null for a path leaves it
  // unset, the same as leaving the key out. In the raw strings a double backslash is the JSON
  // escape for one, so the "D:\\Photos" row yields a path with a single backslash.
  const Case cases[] = {
      {R"({"mode":"move"})", with([](Config& c) { c.mode = Mode::move; })},
      {R"({"mode":"move","extra":12})", with([](Config& c) { c.mode = Mode::move; })},
      {R"({"language":"en"})", with([](Config& c) { c.language = "en"; })},
      {R"({"language":""})", with([](Config& c) { c.language = ""; })},
      {R"({"source":"/média/carte"})", with([](Config& c) { c.source = utf8_to_path("/média/carte"); })},
      {R"({"destination":"D:\\Photos"})", with([](Config& c) { c.destination = "D:\\Photos"; })},
      {R"({"backup_destination":null})", Config{}},
      {R"({"source":null,"destination":null})", Config{}},
      {R"({"backup_destination":"/backup"})",
       with([](Config& c) { c.backup_destination = "/backup"; })},
      {R"({"folder_template":"{YYYY"})", with([](Config& c) { c.folder_template = "{YYYY"; })},
      {R"({"filename_template":""})", with([](Config& c) { c.filename_template = ""; })},
      {R"({"video_mode":"include"})", with([](Config& c) { c.video_mode = VideoMode::include; })},
      {R"({"video_mode":"exclude"})", with([](Config& c) { c.video_mode = VideoMode::exclude; })},
      {R"({"video_template":"Videos/{YYYY}/{MM}"})",
       with([](Config& c) { c.video_template = "Videos/{YYYY}/{MM}"; })},
      {R"({"duplicates":"skip"})", with([](Config& c) { c.duplicates = DuplicatePolicy::skip; })},
      {R"({"duplicates":"rename"})",
       with([](Config& c) { c.duplicates = DuplicatePolicy::rename; })},
      {R"({"duplicates":"overwrite"})",
       with([](Config& c) { c.duplicates = DuplicatePolicy::overwrite; })},
      {R"({"date_fallback":"created"})",
       with([](Config& c) { c.date_fallback = DateFallback::created; })},
      {R"({"date_fallback":"modified"})",
       with([](Config& c) { c.date_fallback = DateFallback::modified; })},
      {R"({"pair_mode":"raw_only"})", with([](Config& c) { c.pair_mode = PairMode::raw_only; })},
      {R"({"pair_mode":"jpeg_only"})", with([](Config& c) { c.pair_mode = PairMode::jpeg_only; })},
      {R"({"open_photolab":true})", with([](Config& c) { c.open_photolab = true; })},
      {R"({"open_folder":true})", with([](Config& c) { c.open_folder = true; })},
      {R"({"keywords":["b","Places|France|Paris","","b"]})", with([](Config& c) {
         // Order, the repeated "b" and the empty entry all survive: the reader neither sorts,
         // removes duplicates nor drops blanks. The "|" is ordinary text at this stage and does
         // not split the keyword.
         c.keywords = {"b", "Places|France|Paris", "", "b"};
       })},
      {R"({"keywords":[]})", Config{}},
      // Unknown keys are skipped whatever their value; key names match exactly.
      {R"({"Mode":"Move","MODE":5,"x":null,"y":[1,{"a":[]}],"z":{"mode":"bad"},"w":true})",
       Config{}},
      {R"({" mode":"move","mode ":"move"})", Config{}},
  };
  // The same text goes through both routes, so a rule added to one and forgotten in the other
  // fails here.
  for (const auto& c : cases) {
    auto from_json = config_from_json(Json::parse(c.json));
    // GoogleTest evaluates the streamed part just when the assertion fails, so error() is not
    // touched on a result that holds a value.
    ASSERT_TRUE(from_json.has_value()) << c.json << ": " << from_json.error().message;
    EXPECT_EQ(from_json.value(), c.expected) << c.json;
    auto from_text = config_from_text(c.json);
    ASSERT_TRUE(from_text.has_value()) << c.json << ": " << from_text.error().message;
    EXPECT_EQ(from_text.value(), c.expected) << c.json;
  }
}

// Messages are compared in full, with the key first so a user can find the bad entry. A wrong type
// names the JSON type it got, while a wrong word is quoted back with the accepted words in a fixed
// order.
TEST(ConfigRead, FaultsNameTheKey) {
  struct Case {
    std::string json;
    std::string message;
  };
  const Case cases[] = {
      {R"({"language":null})", "language: expected a string, got null"},
      {R"({"language":5})", "language: expected a string, got number"},
      {R"({"folder_template":true})", "folder_template: expected a string, got boolean"},
      {R"({"filename_template":{}})", "filename_template: expected a string, got object"},
      {R"({"video_template":["Videos"]})", "video_template: expected a string, got array"},
      {R"({"source":5})", "source: expected a string or null, got number"},
      {R"({"destination":false})", "destination: expected a string or null, got boolean"},
      {R"({"backup_destination":[]})", "backup_destination: expected a string or null, got array"},
      {R"({"source":"/card\u0000x"})", "source: path contains a NUL character"},
      {R"({"destination":"/card\u0000/lib"})", "destination: path contains a NUL character"},
      {R"({"mode":"Move"})", R"(mode: unknown value "Move", expected one of "copy", "move")"},
      {R"({"mode":" copy"})", R"(mode: unknown value " copy", expected one of "copy", "move")"},
      {R"({"mode":""})", R"(mode: unknown value "", expected one of "copy", "move")"},
      {R"({"mode":null})", "mode: expected a string, got null"},
      {R"({"mode":1})", "mode: expected a string, got number"},
      {R"({"video_mode":"Separate"})",
       R"(video_mode: unknown value "Separate", expected one of "include", "exclude", "separate")"},
      {R"({"duplicates":"hash-compare"})",
       R"(duplicates: unknown value "hash-compare", expected one of "hash_compare", "skip", "rename", "overwrite")"},
      {R"({"date_fallback":"CREATED"})",
       R"(date_fallback: unknown value "CREATED", expected one of "created_then_modified", "created", "modified")"},
      {R"({"pair_mode":"raw"})",
       R"(pair_mode: unknown value "raw", expected one of "both", "raw_only", "jpeg_only")"},
      {R"({"mode":"a\"b"})", R"(mode: unknown value "a\"b", expected one of "copy", "move")"},
      {R"({"open_photolab":"true"})", "open_photolab: expected a boolean, got string"},
      {R"({"open_folder":1})", "open_folder: expected a boolean, got number"},
      {R"({"open_folder":null})", "open_folder: expected a boolean, got null"},
      {R"({"keywords":"a"})", "keywords: expected an array of strings"},
      {R"({"keywords":null})", "keywords: expected an array of strings"},
      {R"({"keywords":["a",1]})", "keywords: expected an array of strings"},
      {R"({"keywords":[["a"]]})", "keywords: expected an array of strings"},
      // The first fault in written order decides; a valid key before it changes nothing.
      {R"({"mode":"move","language":null,"open_folder":1})",
       "language: expected a string, got null"},
  };
  for (const auto& c : cases) {
    auto from_json = config_from_json(Json::parse(c.json));
    // ASSERT leaves the test at the first bad row, which keeps error() from being called on a
    // result that succeeded.
    ASSERT_FALSE(from_json.has_value()) << c.json;
    EXPECT_EQ(from_json.error().message, c.message);
    auto from_text = config_from_text(c.json);
    ASSERT_FALSE(from_text.has_value()) << c.json;
    EXPECT_EQ(from_text.error().message, c.message);
  }
}

// These faults have no key in front, since there is no record to hold one.
TEST(ConfigRead, OnlyAnObjectIsARecord) {
  struct Case {
    std::string json;
    std::string message;
  };
  const Case cases[] = {
      {R"("text")", "expected a JSON object, got string"},
      {"5", "expected a JSON object, got number"},
      {"true", "expected a JSON object, got boolean"},
      {"null", "expected a JSON object, got null"},
      {"[]", "expected a JSON object, got array"},
      // Keys of objects inside a top-level array are no top-level keys.
      {R"([{"a":1},{"a":1}])", "expected a JSON object, got array"},
  };
  for (const auto& c : cases) {
    auto from_json = config_from_json(Json::parse(c.json));
    ASSERT_FALSE(from_json.has_value()) << c.json;
    EXPECT_EQ(from_json.error().message, c.message);
    auto from_text = config_from_text(c.json);
    ASSERT_FALSE(from_text.has_value()) << c.json;
    EXPECT_EQ(from_text.error().message, c.message);
  }
}

TEST(ConfigRead, KeyGivenTwiceInText) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The repeat is a fault even when both values are equal, when another key stands between them,
  // and when the key is unknown: a single "x" would be skipped, but two are refused.
  const Case cases[] = {
      {R"({"mode":"move","mode":"move"})", "mode: key given twice"},
      {R"({"mode":"copy","language":"en","mode":"move"})", "mode: key given twice"},
      {R"({"x":1,"mode":"copy","x":1})", "x: key given twice"},
      {R"({"keywords":[],"keywords":["a"]})", "keywords: key given twice"},
  };
  for (const auto& c : cases) {
    auto config = config_from_text(c.text);
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_EQ(config.error().message, c.message);
  }
  // A repeated key inside a skipped value is not a key of the record.
  auto nested = config_from_text(R"({"extra":{"a":1,"a":2},"mode":"move"})");
  ASSERT_THAT(nested, IsOk());
  EXPECT_EQ(nested.value().mode, Mode::move);
  // A decoded command argument has already kept the last value of a repeated key.
  auto decoded = config_from_json(Json::parse(R"({"mode":"copy","mode":"move"})"));
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ(decoded.value().mode, Mode::move);
  // Text read like a command argument does the same, and takes a byte-order mark.
  for (const char* text : {R"({"mode":"copy","mode":"move"})", "\xEF\xBB\xBF{\"mode\":\"move\"}"}) {
    auto argument = config_from_text(text, SettingsText::argument);
    ASSERT_THAT(argument, IsOk());
    EXPECT_EQ(argument.value().mode, Mode::move);
  }
}

// The expected message is taken from nlohmann itself instead of being written out, so the test
// does not depend on the wording of the installed library version.
TEST(ConfigRead, SyntaxErrorsGiveTheReadersMessage) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      R"({"mode":"move"} x)",
      R"({"mode":"move"}{})",
      R"({"mode":"move",})",
      R"({'mode':'move'})",
      "{\"language\":\"\xFF\"}",
  };
  for (const auto& text : cases) {
    std::string expected;
    try {
      const Json ignored = Json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
      // ordered_json and json share one parse_error type, so this handler catches what the ordered
      // parser throws.
      expected = error.what();
      // The reader's message, with a stray byte it quotes made valid UTF-8.
      expected = repair_utf8(expected);
    }
    // Guards the table: a row that nlohmann accepts throws nothing and leaves expected empty,
    // which would make the comparison below meaningless.
    ASSERT_FALSE(expected.empty()) << text;
    auto config = config_from_text(text);
    ASSERT_FALSE(config.has_value()) << text;
    EXPECT_EQ(config.error().message, expected);
  }
  // nlohmann would skip a byte-order mark; config.json must not start with one.
  auto bom = config_from_text("\xEF\xBB\xBF{}");
  // Asks for some message but not a particular one, so its wording may change freely.
  ASSERT_FALSE(bom.has_value());
  EXPECT_FALSE(bom.error().message.empty());
}

// nlohmann stops reading at a NUL byte; what follows it must still count as
// text after the value, which makes the file unusable.
TEST(ConfigRead, NulAfterTheValueIsTrailingText) {
  using namespace std::string_literals;
  // The s suffix makes each literal a std::string of its full length. As plain character pointers
  // they would end at the first NUL and the bytes being tested would be lost.
  const std::string cases[] = {
      "{\"mode\":\"move\"}\0"s,
      "{\"mode\":\"move\"}\0{\"mode\":\"copy\"}"s,
      "{\"mode\":\"move\"}\n\0\0\0"s,
  };
  for (const auto& text : cases) {
    auto config = config_from_text(text);
    ASSERT_FALSE(config.has_value()) << text.size();
    // The offset counts bytes from zero and points at the first NUL. The object {"mode":"move"} is
    // 15 bytes long, so the first two rows report offset 15, and the third reports 16 because a
    // line break comes before its NULs.
    EXPECT_EQ(config.error().message, "syntax error: unexpected NUL byte at offset " +
                                          std::to_string(text.find('\0')) +
                                          "; expected end of input");
  }
  // A NUL before or inside the value is the reader's own syntax error.
  for (const auto& text : {"\0{}"s, "{\"language\":\"f\0r\"}"s}) {
    auto config = config_from_text(text);
    ASSERT_FALSE(config.has_value());
    // Checks the start alone: 101 is nlohmann's id for an unexpected token, and the rest of the
    // text varies with the position and the library.
    EXPECT_TRUE(config.error().message.starts_with("[json.exception.parse_error.101]"))
        << config.error().message;
  }
}

TEST(ConfigWrite, DefaultRecord) {
  auto compact = config_to_text(Config{}, JsonLayout::compact);
  ASSERT_THAT(compact, IsOk());
  EXPECT_EQ(compact.value(), kDefaultCompact);

  auto indented = config_to_text(Config{}, JsonLayout::indented);
  ASSERT_THAT(indented, IsOk());
  EXPECT_EQ(indented.value(), kDefaultIndented);
  // One line break after the opening brace and one after each of the 15 key lines make 16; the
  // closing brace has none after it.
  EXPECT_EQ(std::count(indented.value().begin(), indented.value().end(), '\n'), 16);

  auto object = config_to_json(Config{});
  ASSERT_THAT(object, IsOk());
  std::vector<std::string> keys;
  // nlohmann's plain json type would hand the keys back sorted by name, so this also proves that
  // the order in which fields are written is kept.
  for (auto it = object.value().begin(); it != object.value().end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, std::vector<std::string>(std::begin(kKeys), std::end(kKeys)));
}

TEST(ConfigWrite, IndentedLayoutWithValues) {
  Config config;
  config.language = "en";
  config.source = utf8_to_path("/media/carte été");
  config.destination = "C:\\Photos";
  config.mode = Mode::move;
  config.folder_template = "{YYYY}/{MMMM}";
  config.video_mode = VideoMode::include;
  config.duplicates = DuplicatePolicy::overwrite;
  config.date_fallback = DateFallback::modified;
  config.pair_mode = PairMode::raw_only;
  config.open_photolab = true;
  config.keywords = {"Places|France|Paris", "say \"hi\"\n"};
  const std::string expected = R"({
  "language": "en",
  "source": "/media/carte été",
  "destination": "C:\\Photos",
  "backup_destination": null,
  "mode": "move",
  "folder_template": "{YYYY}/{MMMM}",
  "filename_template": "{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}",
  "video_mode": "include",
  "video_template": "Videos",
  "duplicates": "overwrite",
  "date_fallback": "modified",
  "pair_mode": "raw_only",
  "open_photolab": true,
  "open_folder": false,
  "keywords": [
    "Places|France|Paris",
    "say \"hi\"\n"
  ]
})";
  auto text = config_to_text(config, JsonLayout::indented);
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(text.value(), expected);

  // Reading the text back must give an equal record, which proves that the escapes undo themselves
  // and no field is lost.
  auto back = config_from_text(text.value());
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back.value(), config);
}

// The input gives its keys in another order than the writer uses and mixes in two unknown ones.
// The output follows the fixed order, fills in the defaults that were left out, and has no trace
// of "zzz" or "unknown", so loading and saving discards foreign keys.
TEST(ConfigWrite, RoundTripKeepsKeywordOrderAndDropsUnknownKeys) {
  const std::string input =
      R"({"zzz":1,"keywords":["zebra","apple","zebra",""],"open_folder":true,)"
      R"("mode":"move","unknown":{"a":[1,2]},"language":"en"})";
  auto config = config_from_text(input);
  ASSERT_THAT(config, IsOk());
  auto text = config_to_text(config.value(), JsonLayout::compact);
  ASSERT_THAT(text, IsOk());
  Config expected;
  expected.keywords = {"zebra", "apple", "zebra", ""};
  expected.open_folder = true;
  expected.mode = Mode::move;
  expected.language = "en";
  EXPECT_EQ(config.value(), expected);
  EXPECT_EQ(text.value(),
            R"({"language":"en","source":null,"destination":null,"backup_destination":null,)"
            R"("mode":"move","folder_template":"{YYYY}/{MM}/{DD}",)"
            R"("filename_template":"{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}","video_mode":"separate",)"
            R"("video_template":"Videos","duplicates":"hash_compare",)"
            R"("date_fallback":"created_then_modified","pair_mode":"both","open_photolab":false,)"
            R"("open_folder":true,"keywords":["zebra","apple","zebra",""]})");
  auto again = config_from_text(text.value());
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again.value(), expected);
}

// A path that cannot be expressed in UTF-8 has to fail as a whole instead of being written in
// altered form. The pointers to members let one loop break each of the three path fields in turn,
// with the other two unset.
TEST(ConfigWrite, PathWithoutUtf8FormFails) {
  using Field = std::optional<std::filesystem::path> Config::*;
  const Field fields[] = {&Config::source, &Config::destination, &Config::backup_destination};
  for (const Field field : fields) {
    Config config;
#ifdef _WIN32
    // A wide path holding half of a surrogate pair.
    config.*field = std::filesystem::path(L"/media/bad\xD800name");
#else
    // 0xFF occurs nowhere in valid UTF-8. The hex escape stops at the n; a following character
    // from 0 to 9 or a to f would be taken into it.
    config.*field = std::filesystem::path("/media/bad\xFFname");
#endif
    auto object = config_to_json(config);
    ASSERT_FALSE(object.has_value());
    // Unlike the message for a bad string field, this one has no key in front, and it is the same
    // for all three paths.
    EXPECT_EQ(object.error().message, "path contains invalid UTF-8 characters");
    for (const auto layout : {JsonLayout::compact, JsonLayout::indented}) {
      auto text = config_to_text(config, layout);
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().message, "path contains invalid UTF-8 characters");
    }
  }
}

TEST(ConfigWrite, TextWithoutUtf8FormFails) {
  Config config;
  // 0xC3 opens a two-byte sequence, but the string ends before the second byte. The valid "ok"
  // ahead of it shows that entries after the first are checked too.
  config.keywords = {"ok", "bad\xC3"};
  auto text = config_to_text(config, JsonLayout::compact);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "keywords: text contains invalid UTF-8 characters");
  // A fresh record, so that the bad keyword cannot be the fault reported next.
  config = Config{};
  config.language = "\xFF";
  auto object = config_to_json(config);
  ASSERT_FALSE(object.has_value());
  EXPECT_EQ(object.error().message, "language: text contains invalid UTF-8 characters");
}

// Fixes both the messages and which one wins when several apply: missing source, missing
// destination, paths lying inside each other, then the folder, video and filename templates. Rows
// with two or more faults exist to hold that order in place.
TEST(ConfigCheck, OrderAndMessages) {
  struct Case {
    std::string name;
    Config config;
    std::string message;  // empty: the checks pass
  };
  // Here the start is the valid import, not the default record, which would fail at once with "no
  // source" and hide the fault under test.
  auto with = [](auto change) {
    Config config = valid_import();
    change(config);
    return config;
  };
  // Paths are compared part by part after "." and ".." are resolved. "/media/card2" begins with
  // the text "/media/card", but its part "card2" differs from "card", so it passes;
  // "/home/me/../../media/./card/Photos" becomes "/media/card/Photos" and fails. A trailing slash
  // makes no difference, and letter case in these names does. An empty path counts as unset: a
  // fault for source or destination, fine for the optional backup. The destination may hold the
  // source, but the backup may not hold the destination.
  const Case cases[] = {
      {"valid", valid_import(), ""},
      {"neither path set", Config{}, "no source"},
      {"no source", with([](Config& c) { c.source.reset(); }), "no source"},
      {"no destination", with([](Config& c) { c.destination.reset(); }), "no destination"},
      {"empty source path", with([](Config& c) { c.source = ""; }), "no source"},
      {"empty destination path", with([](Config& c) { c.destination = ""; }), "no destination"},
      {"no destination, broken templates", with([](Config& c) {
         // Two faults at once: the missing destination must be reported and the broken template
         // must not.
         c.destination.reset();
         c.folder_template = "{";
       }),
       "no destination"},
      {"equal", with([](Config& c) { c.destination = c.source; }), "destination is inside source"},
      {"equal with trailing slash", with([](Config& c) { c.destination = "/media/card/"; }),
       "destination is inside source"},
      {"inside", with([](Config& c) { c.destination = "/media/card/DCIM/out"; }),
       "destination is inside source"},
      {"inside, broken template", with([](Config& c) {
         // The nesting fault wins over the template fault, so templates are looked at after the
         // paths.
         c.destination = "/media/card/out";
         c.folder_template = "{YYYY";
       }),
       "destination is inside source"},
      {"sibling with longer name", with([](Config& c) { c.destination = "/media/card2"; }), ""},
      {"sibling with suffix", with([](Config& c) { c.destination = "/media/card-photos/x"; }), ""},
      {"source inside destination", with([](Config& c) { c.destination = "/media"; }), ""},
      {"other letter case", with([](Config& c) { c.destination = "/media/Card"; }), ""},
      {"back into the source through ..",
       with([](Config& c) { c.destination = "/home/me/../../media/./card/Photos"; }),
       "destination is inside source"},
      {"empty backup path", with([](Config& c) { c.backup_destination = ""; }), ""},
      {"backup beside the destination",
       with([](Config& c) { c.backup_destination = "/home/me/Photos2"; }), ""},
      {"backup is the destination",
       with([](Config& c) { c.backup_destination = "/home/me/Photos/"; }),
       "backup is inside destination"},
      {"backup inside the destination",
       with([](Config& c) { c.backup_destination = "/home/me/Photos/Backup"; }),
       "backup is inside destination"},
      {"backup back into the destination through ..",
       with([](Config& c) { c.backup_destination = "/mnt/../home/me/Photos"; }),
       "backup is inside destination"},
      {"backup holding the destination", with([](Config& c) { c.backup_destination = "/home"; }),
       "destination is inside backup"},
      {"backup inside the source", with([](Config& c) {
         // The backup checks also come before the templates.
         c.backup_destination = "/media/card/backup";
         c.folder_template = "{YYYY";
       }),
       "backup is inside source"},
      {"backup is the source, destination inside it first", with([](Config& c) {
         // The destination lies inside both the source and the backup, and the backup equals the
         // source, so several messages would fit. The one about destination and source has to come
         // first.
         c.destination = "/media/card/Photos";
         c.backup_destination = "/media/card";
       }),
       "destination is inside source"},
      {"folder", with([](Config& c) { c.folder_template = "{YYYY"; }), "folder: missing '}'"},
      {"folder empty", with([](Config& c) { c.folder_template = "  "; }), "folder: empty template"},
      {"folder before video and filename", with([](Config& c) {
         // All three templates are broken and the folder is named. Variable names are
         // case-sensitive: {YYYY} is known, {yyyy} is not.
         c.folder_template = "{yyyy}";
         c.video_template = "{x}";
         c.filename_template = "";
       }),
       "folder: unknown variable {yyyy}"},
      {"video before filename", with([](Config& c) {
         // With the folder template back at its valid default, the video fault comes ahead of the
         // filename fault.
         c.video_template = "{x}";
         c.filename_template = "";
       }),
       "video: unknown variable {x}"},
      {"filename", with([](Config& c) { c.filename_template = ""; }), "filename: empty template"},
      {"filename unknown", with([](Config& c) { c.filename_template = "{seq:-1}"; }),
       "filename: unknown variable {seq:-1}"},
  };
  for (const auto& c : cases) {
    auto result = check_import(c.config);
    if (c.message.empty()) {
      // An empty message marks a row that must pass. The streamed error() is again evaluated only
      // on failure.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
  }
}

// video_template is checked under each of the three modes, so a broken one cannot sit unnoticed
// until the mode is switched. The folder template stays valid, because its fault would be reported
// first.
TEST(ConfigCheck, BrokenVideoTemplateFailsWhateverVideoMode) {
  for (const auto mode : {VideoMode::include, VideoMode::exclude, VideoMode::separate}) {
    Config config = valid_import();
    config.video_mode = mode;
    config.video_template = "Videos/{YYYY";
    auto result = check_import(config);
    ASSERT_FALSE(result.has_value()) << to_string(mode);
    EXPECT_EQ(result.error().message, "video: missing '}'") << to_string(mode);
  }
}

TEST(ConfigCheck, DriveLettersCompareWithoutCase) {
  // On Linux "D:" is no root name, so only a native Windows build compares it
  // without case; the component rule itself holds everywhere.
  Config config;
  config.source = "D:\\Photos";
  config.destination = "D:\\Photos2";
  // Passes on both platforms for different reasons: on Windows the parts "Photos" and "Photos2"
  // differ, while on Linux the backslash is an ordinary character and each path is one single,
  // different name.
  EXPECT_THAT(check_import(config), IsOk());
#ifdef _WIN32
  // Differs from the source in the case of the drive letter and adds one folder. A case-sensitive
  // comparison would see two unrelated drives and let the import through.
  config.destination = "d:\\Photos\\Library";
  auto result = check_import(config);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "destination is inside source");
#endif
}

}  // namespace
}  // namespace trovana
