// The card view's survey: the card planned on a thread of its own as soon as
// a source is set, with progress, cancelled by the next one, and remembered
// once done, so that the import can execute the plan the photographer looked
// at (or notice that the card changed meanwhile) and the thumbnails be drawn
// from the card's own files.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/records_json.h"
#include "import/run.h"
#include "import/survey.h"
#include "plan/config.h"

namespace trovana {

// A digest of every file under `source` (its path, size and modification
// time): two listings of an unchanged card give the same value.
uint64_t card_fingerprint(const std::filesystem::path& source);

// Whether two settings records give the same plan: only the settings that
// decide what is imported and where differ between them.
bool same_plan(const Config& a, const Config& b);

// What the page asks of the thumbnail server: trovana://thumb/SURVEY/GROUP,
// with ?size=N the long side it needs in device pixels.
struct ThumbnailRequest {
  uint64_t survey = 0;
  size_t group = 0;
  int size = 0;  // one of kThumbnailSteps
};

// The request in `rest`, the URI after "trovana://thumb/": "SURVEY/GROUP",
// two whole numbers, then nothing or "?size=N". The size is rounded up to
// a step (thumbnail_step); one that is absent, not a whole number, zero or
// out of bounds gives the default step. Nothing when the place is not two
// whole numbers or something else follows it.
std::optional<ThumbnailRequest> parse_thumbnail_request(std::string_view rest);

class SurveyWorker {
 public:
  // `events` receives "survey-progress" {"id", "done", "total"}, then
  // "survey-done" {"id", "survey"} or "survey-failed" {"id", "message"},
  // from the survey's thread.
  explicit SurveyWorker(std::shared_ptr<JsonEventSink> events);
  SurveyWorker(const SurveyWorker&) = delete;
  SurveyWorker& operator=(const SurveyWorker&) = delete;
  // Cancels the running survey and waits for its thread.
  ~SurveyWorker();

  // Cancels the running survey, if any, and starts one of `config`; answers
  // its id, which every event of the survey carries. Main thread only.
  // Throws std::system_error when no thread can be started.
  uint64_t start(Config config);

  // Asks the running survey to stop; it ends with survey-failed "cancelled".
  void cancel();

  // What the survey `id` was made of, while it is the last one done.
  struct Looked {
    Config config;
    uint64_t fingerprint = 0;
  };
  std::optional<Looked> looked_at(uint64_t id) const;

  // The files the thumbnail of group `group` of survey `id` may be drawn
  // from, cheapest first (thumbnail_candidates), while that survey is the
  // last one done; none otherwise, or for a group of sidecars alone. Any
  // thread.
  std::vector<std::string> thumbnail_files(uint64_t id, size_t group) const;

  // Where the first `count` groups the import would copy go when the groups
  // `selection` names stay on the card (chosen_destinations), while survey
  // `id` is the last one done; nothing otherwise. A few groups decided
  // against the library: quick enough for the main thread.
  std::optional<Result<std::vector<std::string>>> chosen_destinations(uint64_t id,
                                                                      const Selection& selection,
                                                                      size_t count) const;

 private:
  struct Done {
    std::mutex mutex;
    uint64_t id = 0;  // 0: none yet
    Config config;
    uint64_t fingerprint = 0;
    std::shared_ptr<const Survey> survey;
  };
  static void survey_once(uint64_t id, const Config& config, const CancelFlag& flag,
                          JsonEventSink& events, Done& done);

  std::shared_ptr<JsonEventSink> events_;
  std::shared_ptr<Done> done_ = std::make_shared<Done>();
  std::shared_ptr<CancelFlag> running_;
  uint64_t last_id_ = 0;
  ImportThreads threads_;
};

}  // namespace trovana
