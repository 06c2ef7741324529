/*
 * Checks that looking at a card foretells what importing it does. The helpers write a small card
 * into a temporary folder, and the tests survey it, plan it or import it and compare counts, days,
 * names and what is on disk. The Selection tests leave photos out and check that the rest are
 * numbered as if those were not there. The CliSurvey tests go through the command line instead,
 * with a settings file, and check its JSON, text, errors and exit status. The expected names all
 * follow from the capture times the helpers write, so changing a date there changes them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli_process.h"
#include "fixtures.h"
#include "import/records_json.h"
#include "import/run.h"
#include "import/survey.h"
#include "import/survey_json.h"
#include "plan/scan.h"
#include "temp_dir.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TiffFields;
using test::write_file;
using test::write_tiff;

// The library is named but not created, which lets a test check that a survey leaves it absent.
// The other settings keep their defaults, and expected names such as 20240714_183205_001 rely on
// the default templates.
Config config_for(const TempDir& dir) {
  Config config;
  config.source = dir / "card";
  config.destination = dir / "library";
  return config;
}

// Writes the same camera for each photo, so the date is the one field that sets two of them apart.
// It is given as "YYYY:MM:DD hh:mm:ss", with colons in the date too.
void photo(const TempDir& dir, const std::string& name, const std::string& date) {
  write_tiff(dir / "card" / name, TiffFields{date, "NIKON CORPORATION", "NIKON Z 6_2"});
}

// A card of two days: a RAW+JPEG pair with a sidecar and a lone JPEG on the
// 14th, two RAWs on the 15th, and a file of an unsupported type.
void two_day_card(const TempDir& dir) {
  photo(dir, "DCIM/100/DSC_0001.NEF", "2024:07:14 18:32:05");
  // Plain text with no capture date in it: the pair is dated by its RAW, 18:32:05 on the 14th.
  write_file(dir / "card/DCIM/100/DSC_0001.JPG", "the pair's JPEG");
  write_file(dir / "card/DCIM/100/DSC_0001.NEF.xmp", "<x:xmpmeta/>");
  photo(dir, "DCIM/100/DSC_0002.JPG", "2024:07:14 19:00:00");
  photo(dir, "DCIM/100/DSC_0003.NEF", "2024:07:15 08:00:00");
  photo(dir, "DCIM/100/DSC_0004.NEF", "2024:07:15 09:30:00");
  write_file(dir / "card/DCIM/100/notes.txt", "not a photo");
}

// Keeps the order of the plan, so a comparison checks the order of the groups as well as their
// names.
std::vector<std::string> base_names(const ImportPlan& plan) {
  std::vector<std::string> out;
  for (const auto& entry : plan.groups) out.push_back(entry.base_name);
  return out;
}

TEST(Survey, CountsDaysAndDestinationsOfACard) {
  TempDir dir;
  two_day_card(dir);
  const std::atomic<bool> cancel{false};
  std::vector<SurveyProgress> reports;
  const auto surveyed = survey_source(config_for(dir), cancel,
                                      [&](const SurveyProgress& p) { reports.push_back(p); });
  ASSERT_TRUE(surveyed.has_value()) << surveyed.error().message;
  const Survey& survey = surveyed.value();

  // Groups are counted here, not files: the RAW, its JPEG and its sidecar make one photo of the
  // four.
  EXPECT_EQ(survey.photos, 4u);
  EXPECT_EQ(survey.videos, 0u);
  EXPECT_EQ(survey.files, 6u);  // the pair, its sidecar and three photos
  EXPECT_EQ(survey.ignored, 1u);
  // There is no library folder yet, so nothing can be present.
  EXPECT_EQ(survey.fresh, 4u);
  EXPECT_EQ(survey.present, 0u);
  ASSERT_TRUE(survey.first && survey.last);
  EXPECT_EQ(format_iso(*survey.first), "2024-07-14T18:32:05");
  EXPECT_EQ(format_iso(*survey.last), "2024-07-15T09:30:00");

  ASSERT_EQ(survey.days.size(), 2u);
  EXPECT_EQ(survey.days[0].day, 14);
  // A day holds indexes into survey.groups, counted from 0 over the whole card: the 15th goes on
  // with 2 and 3.
  EXPECT_EQ(survey.days[0].groups, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(survey.days[1].day, 15);
  EXPECT_EQ(survey.days[1].groups, (std::vector<size_t>{2, 3}));

  const SurveyGroup& pair = survey.groups[0];
  EXPECT_EQ(pair.members.size(), 3u);
  EXPECT_TRUE(pair.has_raw);
  EXPECT_TRUE(pair.has_sidecar);
  // The destination shown for a pair is that of its RAW, hence .NEF and not .JPG.
  EXPECT_EQ(pair.destination, "2024/07/14/20240714_183205_001.NEF");
  EXPECT_FALSE(survey.groups[1].has_raw);
  // The lone JPEG is the second group of its day, so it gets 002; the pair's three files share
  // 001.
  EXPECT_EQ(survey.groups[1].destination, "2024/07/14/20240714_190000_002.JPG");

  // One report for each group, not for each file: six files give four reports.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports.back().done, 4u);
  EXPECT_EQ(reports.back().total, 4u);

  const auto json = survey_to_json(survey);
  // The count called fresh in the struct is "new" in the JSON.
  EXPECT_EQ(json["new"], 4);
  EXPECT_EQ(json["days"][1]["date"], "2024-07-15");
  // In the JSON a day's "groups" is a number, while in the struct it is the list of indexes.
  EXPECT_EQ(json["days"][1]["groups"], 2);
  EXPECT_EQ(json["groups"][0]["raw"], true);
}

// The import's own decision says what is in the library: a photo imported
// before (even renamed since), a photo whose name is taken by another one
// (which the import would copy under a new name), and, with the skip policy,
// any photo whose name is taken.
TEST(Survey, AlreadyInTheLibraryByTheImportsDecision) {
  TempDir dir;
  two_day_card(dir);
  const Config config = config_for(dir);
  // The 15th's first RAW is in the library under another name, the second's
  // name holds another photo.
  fs::create_directories(dir / "library/2024/07/15");
  // Same content as DSC_0003 but not the name the import would give, 20240715_080000_001.NEF, so a
  // match here has to come from the content.
  fs::copy_file(dir / "card/DCIM/100/DSC_0003.NEF", dir / "library/2024/07/15/kept.NEF");
  // Exactly the name DSC_0004 would get, as the second group of the 15th at 09:30:00, but with
  // other content.
  write_file(dir / "library/2024/07/15/20240715_093000_002.NEF", "another photo");

  const std::atomic<bool> cancel{false};
  auto surveyed = survey_source(config, cancel);
  ASSERT_TRUE(surveyed.has_value()) << surveyed.error().message;
  EXPECT_EQ(surveyed.value().present, 1u);
  EXPECT_EQ(surveyed.value().fresh, 3u);
  EXPECT_TRUE(surveyed.value().groups[2].present);
  EXPECT_FALSE(surveyed.value().groups[3].present);
  // DSC_0003 keeps number 001 although it is in the library already, so DSC_0004 stays 002. The
  // taken name is then resolved by the added _1, not by the next number.
  EXPECT_EQ(surveyed.value().groups[3].destination, "2024/07/15/20240715_093000_002_1.NEF");
  EXPECT_EQ(surveyed.value().days[1].present, 1u);

  Config skipping = config;
  skipping.duplicates = DuplicatePolicy::skip;
  surveyed = survey_source(skipping, cancel);
  ASSERT_TRUE(surveyed.has_value());
  // The count is the same as before but for another photo. Under this policy the taken name makes
  // DSC_0004 present, while DSC_0003 turns fresh, because its own name is free and kept.NEF no
  // longer counts.
  EXPECT_EQ(surveyed.value().present, 1u);  // the name taken: skipped
  EXPECT_TRUE(surveyed.value().groups[3].present);

  // Nothing was written by looking.
  EXPECT_FALSE(fs::exists(dir / "library/2024/07/14"));
}

TEST(Survey, FailsAsTheImportWouldAndStopsWhenCancelled) {
  TempDir dir;
  two_day_card(dir);
  Config config = config_for(dir);
  const std::atomic<bool> cancel{false};
  config.destination.reset();
  EXPECT_EQ(survey_source(config, cancel).error().message, "no destination");
  // Starts from a full configuration again, since the destination was reset above and its error
  // would hide the one looked for here.
  config = config_for(dir);
  config.folder_template = "{Foo}";
  // rfind with position 0 tests for a prefix. The prefix says which of the two templates is at
  // fault; the wording after it is left to the template tests.
  EXPECT_EQ(survey_source(config, cancel).error().message.rfind("folder: ", 0), 0u);

  // Set before the survey starts, so the outcome does not depend on timing.
  const std::atomic<bool> cancelled{true};
  EXPECT_EQ(survey_source(config_for(dir), cancelled).error().message, "cancelled");
}

TEST(Selection, ALeftOutDayLeavesExactlyItsGroupsAndRenumbers) {
  TempDir dir;
  two_day_card(dir);
  // A third photo on the 15th, so that leaving out the second makes a gap in the middle of the
  // numbers.
  photo(dir, "DCIM/100/DSC_0005.NEF", "2024:07:15 10:00:00");
  const Config config = config_for(dir);
  const std::atomic<bool> cancel{false};
  const Survey survey = survey_source(config, cancel).value();

  // The 14th unchecked: its groups (any file of each names it) are left out.
  Selection selection;
  for (size_t i : survey.days[0].groups) selection.left_out.insert(survey.groups[i].members[0]);
  const auto plan = plan_import(config, selection);
  ASSERT_TRUE(plan.has_value());
  // The 15th starts at 001 with or without the 14th, because the default names count within a
  // day's folder.
  EXPECT_EQ(base_names(plan.value()),
            (std::vector<std::string>{"20240715_080000_001", "20240715_093000_002",
                                      "20240715_100000_003"}));
  std::vector<std::string> left;
  for (const auto& path : plan.value().not_selected)
    left.push_back(display_path(path, dir / "card"));
  // Files left out are listed group by group, and within the pair as RAW, JPEG, sidecar.
  EXPECT_EQ(left, (std::vector<std::string>{"DCIM/100/DSC_0001.NEF", "DCIM/100/DSC_0001.JPG",
                                            "DCIM/100/DSC_0001.NEF.xmp", "DCIM/100/DSC_0002.JPG"}));
  // The card holds seven files of photos, and the four of the 14th are left out.
  EXPECT_EQ(plan.value().total_files, 3u);

  // One photo of the 15th left out by its path: the counter closes the gap.
  Selection one;
  // Selections hold paths in native form, wide text on Windows. The path is built from the same
  // folder as config.source so that the two agree.
  one.left_out.insert((dir / "card/DCIM/100/DSC_0004.NEF").native());
  // DSC_0005 is now 002; with the 15th complete it was 003 above.
  EXPECT_EQ(base_names(plan_import(config, one).value()),
            (std::vector<std::string>{"20240714_183205_001", "20240714_190000_002",
                                      "20240715_080000_001", "20240715_100000_002"}));
}

// Leaving photos on the card must name the rest exactly as if the card had
// never held them: numbers, names and counts follow the choice, under
// templates that number across days and within one.
TEST(Selection, NamesTheRestAsACardWithoutTheLeftOutPhotos) {
  // The three shots of the 14th, which are left out, lie between other days. Under "{seq}" the
  // rest must be 001, 002 and 003; numbers given before leaving out would make them 001, 005 and
  // 006.
  const std::vector<std::pair<std::string, std::string>> shots = {
      {"DCIM/100/DSC_0001.NEF", "2024:07:13 09:00:00"},
      {"DCIM/100/DSC_0002.NEF", "2024:07:14 10:00:00"},
      {"DCIM/100/DSC_0003.NEF", "2024:07:14 11:00:00"},
      {"DCIM/100/DSC_0004.NEF", "2024:07:14 12:00:00"},
      {"DCIM/100/DSC_0005.NEF", "2024:07:15 08:00:00"},
      {"DCIM/101/DSC_0006.NEF", "2024:07:15 09:00:00"},
  };
  const auto left_out_day = [](const std::string& date) {
    return date.rfind("2024:07:14", 0) == 0;
  };
  const std::vector<std::pair<std::string, std::string>> templates = {
      {"photos", "{seq}"},                             // one count for the card
      {"{YYYY}/{MM}/{DD}", "{YYYY}{MM}{DD}_{seq:4}"},  // a count per day's folder
      {"{YYYY}", "{DD}-{seq}"},                        // days sharing one folder
  };
  for (const auto& [folder, filename] : templates) {
    SCOPED_TRACE(folder + " " + filename);
    // The first card holds the six shots and the selection leaves three out; the second was never
    // given those three. Both must then lead to the same plan.
    TempDir whole, without;
    Selection selection;
    for (const auto& [name, date] : shots) {
      photo(whole, name, date);
      if (left_out_day(date)) {
        selection.left_out.insert((whole / "card" / name).native());
      } else {
        photo(without, name, date);
      }
    }
    Config chosen = config_for(whole);
    Config smaller = config_for(without);
    chosen.folder_template = smaller.folder_template = folder;
    chosen.filename_template = smaller.filename_template = filename;
    const auto a = plan_import(chosen, selection);
    const auto b = plan_import(smaller);
    ASSERT_TRUE(a.has_value()) << a.error().message;
    ASSERT_TRUE(b.has_value()) << b.error().message;
    // Joins the planned folder and the base name without the destination, which differs between
    // the two temporary folders.
    const auto where = [](const ImportPlan& plan) {
      std::vector<std::string> out;
      for (const PlannedGroup& entry : plan.groups)
        out.push_back(folder_text(entry.folder) + "/" + entry.base_name);
      return out;
    };
    EXPECT_EQ(where(a.value()), where(b.value()));
    // Guards the comparison above, which two empty plans would pass as well.
    EXPECT_EQ(a.value().groups.size(), 3u);
    EXPECT_EQ(a.value().total_files, b.value().total_files);
    EXPECT_EQ(a.value().total_bytes, b.value().total_bytes);
    EXPECT_EQ(a.value().not_selected.size(), 3u);

    // Where the card view says the first chosen ones go: the same names.
    const std::atomic<bool> cancel{false};
    // Surveyed without the selection, so it covers six groups; chosen_destinations applies the
    // choice afterwards.
    const Survey surveyed = survey_source(chosen, cancel).value();
    const Survey expected = survey_source(smaller, cancel).value();
    ASSERT_EQ(expected.groups.size(), 3u);
    // The last argument limits how many destinations come back, here the first two of three.
    const auto shown = chosen_destinations(chosen, surveyed, selection, 2);
    ASSERT_TRUE(shown.has_value()) << shown.error().message;
    EXPECT_EQ(shown.value(), (std::vector<std::string>{expected.groups[0].destination,
                                                       expected.groups[1].destination}));
    // A limit above the number chosen gives just those three.
    EXPECT_EQ(chosen_destinations(chosen, surveyed, selection, 10).value().size(), 3u);
  }
}

// run_import needs a sink for its events. The test judges by the returned summary and the files on
// disk, so the events are dropped.
class NullSink : public EventSink {
 public:
  void scanning() override {}
  void progress(const ImportProgress&) override {}
  void done(const ImportSummary&) override {}
  void failed(const std::string&) override {}
};

TEST(Selection, WhatIsLeftOutStaysOnTheCardAndIsReportedNotSelected) {
  TempDir dir;
  two_day_card(dir);
  Config config = config_for(dir);
  // Moving makes the difference visible: what is imported disappears from the card, and what is
  // left out must still be there.
  config.mode = Mode::move;
  Selection selection;
  // Names the JPEG alone, yet the RAW and the sidecar of its group must stay too.
  selection.left_out.insert((dir / "card/DCIM/100/DSC_0001.JPG").native());
  const CancelFlag cancel{false};
  NullSink sink;
  const auto summary = run_import(config, cancel, sink, selection);
  ASSERT_TRUE(summary.has_value()) << summary.error().message;

  // Files are counted here, not groups: the RAW, the JPEG and the sidecar.
  EXPECT_EQ(summary.value().excluded, 3u);
  EXPECT_TRUE(fs::exists(dir / "card/DCIM/100/DSC_0001.NEF"));
  EXPECT_TRUE(fs::exists(dir / "card/DCIM/100/DSC_0001.NEF.xmp"));
  EXPECT_FALSE(fs::exists(dir / "card/DCIM/100/DSC_0002.JPG"));  // moved
  // Number 001 and not 002, as the pair left out takes no number.
  EXPECT_TRUE(fs::exists(dir / "library/2024/07/14/20240714_190000_001.JPG"));

  std::vector<std::string> rows;
  // The moved JPEG has a row of its own with another status, so the rows are filtered before
  // comparing.
  for (const ReportRow& row : summary.value().rows) {
    const auto json = report_row_to_json(row);
    if (json["status"] == "excluded")
      rows.push_back(json["src"].get<std::string>() + " " + json["reason"].get<std::string>());
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"DCIM/100/DSC_0001.NEF not_selected",
                                            "DCIM/100/DSC_0001.JPG not_selected",
                                            "DCIM/100/DSC_0001.NEF.xmp not_selected"}));
}

// Writing the text through the JSON library escapes the backslashes of Windows paths.
std::string settings_for(const TempDir& dir) {
  nlohmann::json settings = {{"source", (dir / "card").string()},
                             {"destination", (dir / "library").string()}};
  return settings.dump();
}

TEST(CliSurvey, WhatACardHoldsBeforeAndAfterItsImport) {
  TempDir dir;
  two_day_card(dir);
  write_file(dir / "settings.json", settings_for(dir));
  const std::string settings = (dir / "settings.json").string();

  auto run = test::run_cli({"--survey", "--json", settings}, dir / "run1");
  ASSERT_EQ(run.status, 0) << run.err;
  // ordered_json keeps the keys in the order they were printed, which the next check compares;
  // nlohmann::json would sort them.
  auto json = nlohmann::ordered_json::parse(run.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"photos", "videos", "sidecars", "files", "bytes",
                                            "present", "new", "ignored", "excluded", "first",
                                            "last", "days", "groups"}));
  EXPECT_EQ(json["photos"], 4);
  EXPECT_EQ(json["files"], 6);
  EXPECT_EQ(json["new"], 4);
  EXPECT_EQ(json["present"], 0);
  EXPECT_EQ(json["first"], "2024-07-14T18:32:05");
  EXPECT_EQ(json["days"].size(), 2u);
  EXPECT_EQ(json["groups"][0]["destination"], "2024/07/14/20240714_183205_001.NEF");
  // Must be checked before the next run, which is the real import and creates the folder.
  EXPECT_FALSE(fs::exists(dir / "library"));

  ASSERT_EQ(test::run_cli({settings}, dir / "run2").status, 0);
  run = test::run_cli({"--survey", "--json", settings}, dir / "run3");
  ASSERT_EQ(run.status, 0) << run.err;
  json = nlohmann::ordered_json::parse(run.out);
  // The photos are still on the card after the import, so with these settings it copied them, and
  // the second survey now finds their copies.
  EXPECT_EQ(json["present"], 4);
  EXPECT_EQ(json["new"], 0);
  // Groups again, not files: the pair and the lone JPEG.
  EXPECT_EQ(json["days"][0]["present"], 2);

  run = test::run_cli({"--survey", settings}, dir / "run4");
  ASSERT_EQ(run.status, 0) << run.err;
  // The pair's sidecar is among the six files but not among the sidecars alone, which have no
  // photo beside them.
  EXPECT_NE(run.out.find("4 photos, 0 videos, 0 sidecars alone: 6 files"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("taken 2024-07-14 to 2024-07-15\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("0 new, 4 already in the library\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("2024-07-15  2 items"), std::string::npos) << run.out;
}

TEST(CliSurvey, RefusedLikeTheImport) {
  TempDir dir;
  two_day_card(dir);
  write_file(dir / "settings.json", nlohmann::json{{"source", (dir / "card").string()}}.dump());
  auto run = test::run_cli({"--survey", (dir / "settings.json").string()}, dir / "run1");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "trovana-cli: no destination\n");
  // These settings still lack a destination, so the message also shows that clashing options are
  // reported before the settings are judged.
  run = test::run_cli({"--survey", "--dry-run", (dir / "settings.json").string()}, dir / "run2");
  EXPECT_EQ(run.status, 2);
  // Compares the first line only, leaving open what may follow it.
  EXPECT_EQ(run.err.rfind("trovana-cli: --dry-run and --survey cannot be given together\n", 0), 0u);
}

}  // namespace
}  // namespace trovana
