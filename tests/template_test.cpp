/*
 * Follows a path template from its text to the names made from it. Parsing gives a list of tokens
 * or the first error; rendering fills the tokens with the values of one photo; folder and file
 * names are then cleaned, and the preview joins both into one example path. Plain rendering leaves
 * slashes and odd characters alone, a folder template splits at them, and a file name replaces
 * them. Tables of cases share the context built by sample(), with the odd field changed, and names
 * made from unusual values also go through expect_safe_component.
 */
#include "plan/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "result_matchers.h"

namespace trovana {
namespace {

using test::IsErrorWith;
using test::IsOk;
using test::IsOkAndHolds;
using ::testing::Field;

using Folders = std::vector<std::string>;

// Uses EXPECT because the ASSERT macros need a function returning void. On an error it returns an
// empty Template, so the caller goes on with a recorded failure and value() is not called on an
// error.
Template parse_ok(std::string_view text) {
  auto parsed = parse_template(text);
  EXPECT_THAT(parsed, IsOk()) << text;
  return parsed.has_value() ? parsed.value() : Template{};
}

TemplateToken literal(std::string text) {
  TemplateToken token;
  token.literal = std::move(text);
  return token;
}

// The width of 3 is what the parser gives {seq} when no number follows, so rows with a plain {seq}
// can leave it out.
TemplateToken variable(Variable kind, int width = 3) {
  TemplateToken token;
  token.is_variable = true;
  token.variable = kind;
  token.width = width;
  return token;
}

// The preview's sample: 2024-07-14 18:32:05, Nikon Z 6II, the 24-70mm f/4 lens.
RenderContext sample(std::string language = "fr") {
  // Built anew on each call, so a test can change a field without affecting other cases.
  RenderContext context;
  context.capture.taken = LocalDateTime{2024, 7, 14, 18, 32, 5, 0};
  context.capture.make = "Nikon";
  context.capture.model = "Z 6II";
  context.capture.lens = "NIKKOR Z 24-70mm f/4 S";
  context.name = "DSC_0042";
  context.ext = "nef";
  context.language = std::move(language);
  context.counter = 1;
  return context;
}

// Every name rendering can hand to the file system stays one component under
// the destination.
void expect_safe_component(const std::string& name) {
  // Both separators are refused on every platform, as a backslash that is harmless on Linux splits
  // a path on Windows. The search for '\0' works because std::string keeps its length; a C
  // function would see the name end there.
  EXPECT_FALSE(name.empty());
  EXPECT_NE(name, ".");
  EXPECT_NE(name, "..");
  EXPECT_EQ(name.find('/'), std::string::npos) << name;
  EXPECT_EQ(name.find('\\'), std::string::npos) << name;
  EXPECT_EQ(name.find('\0'), std::string::npos) << name;
}

TEST(TemplateParse, Tokens) {
  struct Case {
    std::string text;
    std::vector<TemplateToken> tokens;
  };
  // White space just inside the braces is dropped, Unicode kinds included, while white space
  // outside them belongs to the literal. A '}' without a '{' before it is plain text. The width of
  // seq is brought into 1 to 9, so 0 gives 1 and 12 gives 9; a plus sign and leading zeros are
  // accepted, so +4 gives 4 and 007 gives 7.
  const Case cases[] = {
      {"{YYYY}/{MM}/{DD}",
       {variable(Variable::YYYY), literal("/"), variable(Variable::MM), literal("/"),
        variable(Variable::DD)}},
      {"{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}",
       {variable(Variable::YYYY), variable(Variable::MM), variable(Variable::DD), literal("_"),
        variable(Variable::hh), variable(Variable::mm), variable(Variable::ss), literal("_"),
        variable(Variable::seq)}},
      {"Videos", {literal("Videos")}},
      {"  spaced  {YY} ", {literal("  spaced  "), variable(Variable::YY), literal(" ")}},
      {"{ YYYY }", {variable(Variable::YYYY)}},
      {"{\tMMMM\n}", {variable(Variable::MMMM)}},
      {"{\u00A0Make\u3000}", {variable(Variable::Make)}},
      {"{Model}{Lens}{Name}.{Ext}",
       {variable(Variable::Model), variable(Variable::Lens), variable(Variable::Name), literal("."),
        variable(Variable::Ext)}},
      {"a}b", {literal("a}b")}},
      {"}{YY}}", {literal("}"), variable(Variable::YY), literal("}")}},
      {"{seq}", {variable(Variable::seq, 3)}},
      {"{seq:0}", {variable(Variable::seq, 1)}},
      {"{seq:1}", {variable(Variable::seq, 1)}},
      {"{seq:5}", {variable(Variable::seq, 5)}},
      {"{seq:9}", {variable(Variable::seq, 9)}},
      {"{seq:12}", {variable(Variable::seq, 9)}},
      {"{seq:+4}", {variable(Variable::seq, 4)}},
      {"{seq:007}", {variable(Variable::seq, 7)}},
      {"{ seq:2 }", {variable(Variable::seq, 2)}},
      {"{seq:18446744073709551615}", {variable(Variable::seq, 9)}},  // 2^64 - 1 still fits
      {"{seq:00000000000000000000000000003}", {variable(Variable::seq, 3)}},
  };
  for (const auto& c : cases) {
    // The whole token list is compared, so "a}b" must come out as one literal and not as several
    // pieces.
    EXPECT_THAT(parse_template(c.text), IsOkAndHolds(Field(&Template::tokens, c.tokens))) << c.text;
  }
}

TEST(TemplateParse, Errors) {
  struct Case {
    std::string text;
    TemplateError::Kind kind;
    std::string message;
  };
  using Kind = TemplateError::Kind;
  // Names are matched with their case, so {yyyy} is unknown. The message shows the name without
  // its outer spaces: { make } is reported as {make}. A name runs to the first '}', which is why
  // "{a{YYYY}" is one unknown variable. A width that cannot be read is refused, not brought into
  // range: 2^64 is one too large for 64 bits, while 2^64 - 1 above still gave 9.
  const Case cases[] = {
      {"", Kind::empty_template, "empty template"},
      {"   ", Kind::empty_template, "empty template"},
      {"\t\n\u00A0\u2003", Kind::empty_template, "empty template"},
      {"{YYYY", Kind::missing_brace, "missing '}'"},
      {"{YYYY}/{MM", Kind::missing_brace, "missing '}'"},
      {"{", Kind::missing_brace, "missing '}'"},
      {"{yyyy}", Kind::unknown_variable, "unknown variable {yyyy}"},
      {"{}", Kind::unknown_variable, "unknown variable {}"},
      {"{   }", Kind::unknown_variable, "unknown variable {}"},
      {"{ make }", Kind::unknown_variable, "unknown variable {make}"},
      {"{seq:}", Kind::unknown_variable, "unknown variable {seq:}"},
      {"{seq:-1}", Kind::unknown_variable, "unknown variable {seq:-1}"},
      {"{seq:+}", Kind::unknown_variable, "unknown variable {seq:+}"},
      {"{seq:++4}", Kind::unknown_variable, "unknown variable {seq:++4}"},
      {"{seq:4a}", Kind::unknown_variable, "unknown variable {seq:4a}"},
      {"{seq: 4}", Kind::unknown_variable, "unknown variable {seq: 4}"},
      {"{seq:x}", Kind::unknown_variable, "unknown variable {seq:x}"},
      {"{seq4}", Kind::unknown_variable, "unknown variable {seq4}"},
      {"{seq:18446744073709551616}", Kind::unknown_variable,
       "unknown variable {seq:18446744073709551616}"},
      {"{seq:99999999999999999999999}", Kind::unknown_variable,
       "unknown variable {seq:99999999999999999999999}"},
      {"{a{YYYY}", Kind::unknown_variable, "unknown variable {a{YYYY}"},
      // The first fault met from the left decides.
      {"{bad}{YYYY", Kind::unknown_variable, "unknown variable {bad}"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_template(c.text);
    // ASSERT, because the next line reads error(), which needs the parse to have failed.
    ASSERT_THAT(parsed, IsErrorWith(c.message)) << c.text;
    EXPECT_EQ(parsed.error().kind, c.kind) << c.text;
  }
}

TEST(TemplateRender, Variables) {
  struct Case {
    std::string text;
    std::string language;
    std::string expected;
  };
  // Exactly "en" gives English; "de", "EN" and an empty language give French. Colons and outer
  // spaces stay as they are, since cleaning belongs to the folder and file name functions.
  // {seq:12} is padded to nine digits, the widest allowed.
  const Case cases[] = {
      {"{YYYY}-{YY}-{MM}-{DD} {hh}:{mm}:{ss}", "fr", "2024-24-07-14 18:32:05"},
      {"{YYYY}-{MMMM}", "fr", "2024-Juillet"},
      {"{YYYY}-{MMMM}", "en", "2024-July"},
      {"{YYYY}-{MMMM}", "de", "2024-Juillet"},
      {"{YYYY}-{MMMM}", "EN", "2024-Juillet"},
      {"{YYYY}-{MMMM}", "", "2024-Juillet"},
      {"{Make} {Model} {Lens}", "en", "Nikon Z 6II NIKKOR Z 24-70mm f/4 S"},
      {"{Name}.{Ext}", "fr", "DSC_0042.nef"},
      {"{seq}", "fr", "001"},
      {"{seq:0}", "fr", "1"},
      {"{seq:12}", "fr", "000000001"},
      {"{seq:+4}", "fr", "0001"},
      {"  a  {YYYY}  ", "fr", "  a  2024  "},
      {"x}y", "fr", "x}y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_template(parse_ok(c.text), sample(c.language)), c.expected)
        << c.text << " / " << c.language;
  }
}

TEST(TemplateRender, MonthNamesInBothLanguages) {
  const char* english[] = {"January", "February", "March",     "April",   "May",      "June",
                           "July",    "August",   "September", "October", "November", "December"};
  // The French names are expected without accents: Fevrier, Aout, Decembre.
  const char* french[] = {"Janvier", "Fevrier", "Mars",      "Avril",   "Mai",      "Juin",
                          "Juillet", "Aout",    "Septembre", "Octobre", "Novembre", "Decembre"};
  const Template tpl = parse_ok("{MMMM}");
  for (int month = 1; month <= 12; ++month) {
    auto context = sample("en");
    // Months count from 1 and the arrays from 0, hence the month - 1 below.
    context.capture.taken.month = month;
    EXPECT_EQ(render_template(tpl, context), english[month - 1]);
    context.language = "fr";
    EXPECT_EQ(render_template(tpl, context), french[month - 1]);
  }
}

TEST(TemplateRender, UnknownAndEmptyValues) {
  const Template tpl = parse_ok("{Make}|{Model}|{Lens}");
  auto context = sample("en");
  // A missing value, unlike an empty one, becomes a word in the chosen language, and a language
  // other than English gets the French word.
  context.capture.make.reset();
  context.capture.model.reset();
  context.capture.lens.reset();
  EXPECT_EQ(render_template(tpl, context), "Unknown|Unknown|Unknown");
  context.language = "fr";
  EXPECT_EQ(render_template(tpl, context), "Inconnu|Inconnu|Inconnu");
  context.language = "es";
  EXPECT_EQ(render_template(tpl, context), "Inconnu|Inconnu|Inconnu");
  // Present but empty renders as nothing, not as the unknown word.
  context.capture.make = "";
  context.capture.model = "";
  context.capture.lens = "";
  EXPECT_EQ(render_template(tpl, context), "||");
}

TEST(TemplateRender, NumbersAndCounter) {
  struct Case {
    int year;
    uint32_t counter;
    std::string text;
    std::string expected;
  };
  // {YY} is the year modulo 100, brought to 0 or above: -5 gives 95, and -2024 gives -24 + 100 =
  // 76. The smallest int has no positive counterpart in int, so its row also covers code that
  // would negate the year; -48 + 100 makes 52. {YYYY} pads the digits to four after the sign. The
  // largest counter has ten digits and is printed in full though the width is nine.
  const Case cases[] = {
      {2024, 1000, "{seq}", "1000"},  // wider than its width: written in full
      {2024, 0, "{seq}", "000"},
      {2024, 4294967295u, "{seq:9}", "4294967295"},
      {2024, 42, "{seq:1}", "42"},
      {5, 1, "{YYYY} {YY}", "0005 05"},
      {987, 1, "{YYYY}", "0987"},
      {12345, 1, "{YYYY} {YY}", "12345 45"},
      {2000, 1, "{YY}", "00"},
      {0, 1, "{YYYY} {YY}", "0000 00"},
      // Negative years are not dates a camera writes; they still give short, sane text.
      {-5, 1, "{YYYY} {YY}", "-0005 95"},
      {-2024, 1, "{YY}", "76"},
      {std::numeric_limits<int>::min(), 1, "{YYYY} {YY}", "-2147483648 52"},
      {std::numeric_limits<int>::max(), 1, "{YYYY} {YY}", "2147483647 47"},
  };
  for (const auto& c : cases) {
    auto context = sample();
    context.capture.taken.year = c.year;
    context.counter = c.counter;
    EXPECT_EQ(render_template(parse_ok(c.text), context), c.expected) << c.text << " " << c.year;
  }
}

TEST(TemplateRender, OutOfRangeFieldsNeverCrash) {
  auto context = sample("en");
  // Month 13 has no name and gives the unknown word, while the numbers are printed as they are.
  // The two hyphens in the expected text are the separator and the minus sign of day -1.
  context.capture.taken = LocalDateTime{2024, 13, -1, 99, 0, 61, 0};
  EXPECT_EQ(render_template(parse_ok("{MM}-{MMMM}-{DD}-{hh}-{ss}"), context),
            "13-Unknown--01-99-61");
  // The other edge: 0 would point one place before the first month name.
  context.capture.taken.month = 0;
  context.language = "fr";
  EXPECT_EQ(render_template(parse_ok("{MMMM}"), context), "Inconnu");
  // A token built by hand with a width outside 1..9 is kept in range.
  Template hand_made{{variable(Variable::seq, 1000000), variable(Variable::seq, -3)}};
  context.counter = 7;
  // The first width is held at 9 and gives 000000007, the second at 1 and gives 7; written
  // together they make the expected text.
  EXPECT_EQ(render_template(hand_made, context), "0000000077");
}

TEST(TemplateFolder, Rendering) {
  struct Case {
    std::string text;
    Folders expected;
  };
  // Values are filled in before the split, so the slash in the lens name makes two folders,
  // "NIKKOR Z 24-70mm f" and "4 S". Pieces with nothing left after cleaning are dropped: in
  // "Photos/../{YYYY}" the two dots vanish and do not lead up a level. A template made of such
  // pieces alone gives an empty list.
  const Case cases[] = {
      {"{YYYY}/{MM}/{DD}", {"2024", "07", "14"}},
      {"{Lens}", {"NIKKOR Z 24-70mm f", "4 S"}},
      {"Photos/../{YYYY}", {"Photos", "2024"}},
      {"{YYYY}//{MM}", {"2024", "07"}},
      {"{YYYY}\\{MM}", {"2024", "07"}},
      {"/{YYYY}/", {"2024"}},
      {"./{YYYY}/.", {"2024"}},
      {". . /..../ .", {}},
      {"...", {}},
      {"Trip: Paris?", {"Trip_ Paris_"}},
      {"aux", {"aux_"}},
      {"Trip . .", {"Trip"}},
      {" {Make} / {Model} ", {"Nikon", "Z 6II"}},
      {"{MMMM} {YYYY}", {"Juillet 2024"}},
      {"Videos", {"Videos"}},
  };
  for (const auto& c : cases) {
    const auto folders = render_folder(parse_ok(c.text), sample());
    EXPECT_EQ(folders, c.expected) << c.text;
    for (const auto& folder : folders) expect_safe_component(folder);
  }
}

TEST(TemplateFolder, UnknownCameraInBothLanguages) {
  auto context = sample("en");
  context.capture.make.reset();
  context.capture.model.reset();
  const Template tpl = parse_ok("{Make}/{Model}");
  // Both levels stay although neither value is known, so such photos still get a folder of their
  // own.
  EXPECT_EQ(render_folder(tpl, context), (Folders{"Unknown", "Unknown"}));
  context.language = "fr";
  EXPECT_EQ(render_folder(tpl, context), (Folders{"Inconnu", "Inconnu"}));
}

TEST(TemplateFileName, Rendering) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A file name is a single component, so both slashes turn into '_' here instead of splitting.
  // When cleaning leaves nothing, as with "...", the photo's own name DSC_0042 is used. In
  // "../{Name}" the slash is replaced and the leading dots stay, as dots are trimmed at the end of
  // a name only.
  const Case cases[] = {
      {"{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}", "20240714_183205_001"},
      {"{Lens}", "NIKKOR Z 24-70mm f_4 S"},
      {"{YYYY}/{MM}\\{DD}", "2024_07_14"},
      {"...", "DSC_0042"},
      {" . . ", "DSC_0042"},
      {"{Name}", "DSC_0042"},
      {"a:b*c?", "a_b_c_"},
      {"con", "con_"},
      {"{Make}-{Model}.", "Nikon-Z 6II"},
      {"..", "DSC_0042"},
      {"../{Name}", ".._DSC_0042"},
  };
  for (const auto& c : cases) {
    const auto name = render_file_name(parse_ok(c.text), sample());
    EXPECT_EQ(name, c.expected) << c.text;
    expect_safe_component(name);
  }
}

TEST(TemplateFileName, FallbackNeverEscapes) {
  // This template renders to nothing, so each case below gets its name from the fallback.
  const Template dots = parse_ok("...");
  struct Case {
    std::string name;
    std::string expected;
  };
  // The photo's name is checked as well when it serves as the fallback: separators become '_', and
  // an empty name, "." or ".." is replaced by "_" as a whole. Otherwise these would name no file
  // or a folder.
  const Case cases[] = {
      {"IMG 0001 ", "IMG 0001 "},  // a real file's stem is used unchanged
      {"", "_"},
      {".", "_"},
      {"..", "_"},
      {"../../etc", ".._.._etc"},
      {"a/b", "a_b"},
  };
  for (const auto& c : cases) {
    auto context = sample();
    context.name = c.name;
    const auto name = render_file_name(dots, context);
    EXPECT_EQ(name, c.expected) << c.name;
    expect_safe_component(name);
  }
}

TEST(TemplateHostile, ValuesStayUnderTheDestination) {
  const std::string long_model(10000, 'M');
  struct Case {
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::string> lens;
    Folders folders;   // of "{Make}/{Model}/{Lens}"
    std::string file;  // of "{Make}_{Model}_{Lens}"
  };
  // In the first row the folder text is "../../etc/../.", of which only "etc" is left. The file
  // text is "../../etc_.._.", whose slashes become '_' and whose last dot is trimmed. Device names
  // count only as a whole component: NUL alone turns into NUL_, but it stays as part of
  // NUL_com1_Lpt9. The string with a zero byte is given its length, as it would end at that byte
  // otherwise. Bytes that are not valid UTF-8 turn into U+FFFD, one for each of the two here.
  const Case cases[] = {
      {"../../etc", "..", ".", {"etc"}, ".._.._etc_.._"},
      {"..", "..", "..", {}, ".._.._"},
      {"/", "\\", "//", {}, "______"},
      {"24-70mm f/4", "a\\b", "x", {"24-70mm f", "4", "a", "b", "x"}, "24-70mm f_4_a_b_x"},
      {std::string("Ni\0kon", 6),
       "Z\n6\x7F",
       "\xC2\x85lens\t",
       {"Ni_kon", "Z_6_", "_lens_"},
       "Ni_kon_Z_6___lens_"},
      {"NUL", "com1", "Lpt9", {"NUL_", "com1_", "Lpt9_"}, "NUL_com1_Lpt9"},
      {" . ", " ..", ". .", {}, ". _ .._"},
      {"\xFF\xFE",
       "ok",
       "ok",
       {"\xEF\xBF\xBD\xEF\xBF\xBD", "ok", "ok"},
       "\xEF\xBF\xBD\xEF\xBF\xBD_ok_ok"},
  };
  const Template folder = parse_ok("{Make}/{Model}/{Lens}");
  const Template file = parse_ok("{Make}_{Model}_{Lens}");
  for (const auto& c : cases) {
    auto context = sample("en");
    context.capture.make = c.make;
    context.capture.model = c.model;
    context.capture.lens = c.lens;
    const auto folders = render_folder(folder, context);
    // make is optional in the struct but must be set in each row, because the message dereferences
    // it.
    EXPECT_EQ(folders, c.folders) << *c.make;
    for (const auto& name : folders) expect_safe_component(name);
    const auto name = render_file_name(file, context);
    EXPECT_EQ(name, c.file) << *c.make;
    expect_safe_component(name);
  }

  auto context = sample("en");
  // Neither function shortens a name: 10000 letters come back as 10000.
  context.capture.model = long_model;
  const auto folders = render_folder(parse_ok("{Make}/{Model}"), context);
  // Must stop the test on a mismatch, since folders[1] is read next.
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[1], long_model);
  const auto name = render_file_name(parse_ok("{Model}"), context);
  EXPECT_EQ(name, long_model);
  expect_safe_component(name);
}

TEST(TemplateSanitize, Components) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Forbidden and control characters are replaced one for one by character, not by byte: the four
  // bytes of U+0080 and U+009F give two underscores. White space is then trimmed at both ends, but
  // dots at the end only, so ".hidden" stays. Device names are compared after that, which is why
  // "con." and " aux " get their underscore. An empty result means that nothing usable was left,
  // and render_folder and render_file_name each deal with it in their own way.
  const Case cases[] = {
      {"Trip: Paris?", "Trip_ Paris_"},
      {"<a>\"b\"|c*", "_a__b__c_"},
      {"tab\there", "tab_here"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"del\x7F", "del_"},
      {"c1\xC2\x80\xC2\x9F", "c1__"},
      {"keep\xC2\xA0inside", "keep\xC2\xA0inside"},  // inner white space stays
      {"été à Paris", "été à Paris"},
      {"  padded  ", "padded"},
      {"\u00A0\u2003Nikon\u3000\u205F", "Nikon"},
      {"Trip . .", "Trip"},
      {"Trip.\u00A0.\u2009", "Trip"},
      {"Trip...", "Trip"},
      {".hidden", ".hidden"},
      {"..a", "..a"},
      {"a.b", "a.b"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {" . . ", ""},
      {"\u3000", ""},
      {"a/b", "a_b"},
      {"a\\b", "a_b"},
      {"\n", "_"},  // a control character is replaced before trimming
      {"\xFF", "\xEF\xBF\xBD"},
      // Reserved device names, the whole name only, A-Z compared without case.
      {"con", "con_"},
      {"CON", "CON_"},
      {"Aux", "Aux_"},
      {"prn", "prn_"},
      {"nul", "nul_"},
      {"COM1", "COM1_"},
      {"com9", "com9_"},
      {"LPT1", "LPT1_"},
      {"lpt9", "lpt9_"},
      {"con.", "con_"},
      {" aux ", "aux_"},
      {"CON.txt", "CON.txt"},
      {"COM0", "COM0"},
      {"COM10", "COM10"},
      {"LPT", "LPT"},
      {"CONSOLE", "CONSOLE"},
      {"c:on", "c_on"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_component(c.input), c.expected) << c.input;
  }
}

TEST(TemplatePreview, Examples) {
  struct Case {
    std::string folder;
    std::string file;
    std::string language;
    std::string expected;
  };
  // The preview's photo has the extension NEF in capitals, unlike sample(), and it is added after
  // the file template, so "{Ext}" gives NEF.NEF. A folder template that comes to nothing leaves
  // the file name alone, without a slash in front. The lens shows both treatments of a slash in
  // one path: f/4 as two folders, f_4 in the file name.
  const Case cases[] = {
      {"{YYYY}/{MM}/{DD}", "{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}", "fr",
       "2024/07/14/20240714_183205_001.NEF"},
      {"{YYYY}/{MM}/{DD}", "{YYYY}{MM}{DD}_{hh}{mm}{ss}_{seq}", "en",
       "2024/07/14/20240714_183205_001.NEF"},
      {"{YYYY}/{MMMM}", "{Name}", "en", "2024/July/DSC_0042.NEF"},
      {"{YYYY}/{MMMM}", "{Name}", "fr", "2024/Juillet/DSC_0042.NEF"},
      {"{Make}/{Model}/{Lens}", "{Lens}_{seq:5}", "fr",
       "Nikon/Z 6II/NIKKOR Z 24-70mm f/4 S/NIKKOR Z 24-70mm f_4 S_00001.NEF"},
      {"...", "{Ext}", "fr", "NEF.NEF"},
      {"..", "...", "fr", "DSC_0042.NEF"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(preview_example(c.folder, c.file, c.language), IsOkAndHolds(c.expected))
        << c.folder << " " << c.file;
  }
}

TEST(TemplatePreview, ErrorsCarryNoPrefix) {
  struct Case {
    std::string folder;
    std::string file;
    std::string message;
  };
  // Where both templates are wrong, the folder's error is the one reported. The text is the
  // parser's own message, without the "folder: " that survey_source puts in front.
  const Case cases[] = {
      {"{YYYY", "{seq}", "missing '}'"},
      {"{YYYY}", "", "empty template"},
      {"{YYYY}", "   ", "empty template"},
      {"{yyyy}", "{nope}", "unknown variable {yyyy}"},  // the folder template first
      {"{YYYY}", "{nope}", "unknown variable {nope}"},
      {"", "{YYYY", "empty template"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(preview_example(c.folder, c.file, "fr"), IsErrorWith(c.message))
        << c.folder << " " << c.file;
  }
}

}  // namespace
}  // namespace trovana
