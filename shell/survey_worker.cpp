/*
 * Plans a card on a background thread and keeps the last finished plan for later questions.
 * Starting a survey cancels the one before, takes a new id and gives the thread shared ownership
 * of the stop flag, the event sink and the record of results. The thread sends progress, stores
 * its result under the mutex, then sends the closing event; the const queries answer only for the
 * id stored there. The free functions digest a card's files, compare settings and parse thumbnail
 * addresses.
 */
#include "survey_worker.h"

#include <charconv>
#include <chrono>
#include <utility>

#include "base/text.h"
#include "import/survey_json.h"
#include "plan/scan.h"
#include "platform/file.h"
#include "thumbnails/thumbnail.h"

namespace trovana {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// At most one progress event this often, besides the last one.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

constexpr uint64_t kFnvOffset = 1469598103934665603ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// Folds the bytes into the running hash, so the result depends on the order of the calls. The
// unsigned product wraps around by design.
void mix(uint64_t& hash, const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * kFnvPrime;
}

}  // namespace

uint64_t card_fingerprint(const fs::path& source) {
  uint64_t hash = kFnvOffset;
  for (const fs::path& file : scan_source(source)) {
    const std::string& text = path_to_utf8(file);
    mix(hash, text.data(), text.size() + 1);  // with its end, so that names do not run together
    const Result<FileInfo> info = file_info(file, false);
    // A file whose facts cannot be read still counts by its path.
    if (!info.has_value()) continue;
    const FileTime& modified = info.value().modified;
    // Three 64-bit numbers in a row leave no padding, so no indeterminate bytes enter the hash.
    const int64_t facts[] = {static_cast<int64_t>(info.value().size), modified.seconds,
                             modified.nanoseconds};
    mix(hash, facts, sizeof facts);
  }
  return hash;
}

bool same_plan(const Config& a, const Config& b) {
  // Works on a copy: the fields that do not matter are set to their defaults, then the whole
  // records are compared. A new field that Config's comparison covers counts as changing the plan
  // unless it is reset here.
  const auto planned = [](Config config) {
    // Neither the language, the copy or move, the backup, the keywords nor
    // what happens afterwards changes which files go where.
    const Config defaults;
    config.language = defaults.language;
    config.mode = defaults.mode;
    config.backup_destination = defaults.backup_destination;
    config.open_photolab = defaults.open_photolab;
    config.open_folder = defaults.open_folder;
    config.keywords = defaults.keywords;
    return config;
  };
  return planned(a) == planned(b);
}

std::optional<ThumbnailRequest> parse_thumbnail_request(std::string_view rest) {
  ThumbnailRequest request;
  const char* end = rest.data() + rest.size();
  // For "12/3?size=300" this reads 12 and stops at the slash, the next call reads 3, and the query
  // is "?size=300". A sign, a space or a number too large for its type fails the parse.
  const auto [slash, first] = std::from_chars(rest.data(), end, request.survey);
  // The end is tested before the slash is read, as "12" alone stops at the end of the text.
  if (first != std::errc() || slash == end || *slash != '/') return std::nullopt;
  const auto [after, second] = std::from_chars(slash + 1, end, request.group);
  if (second != std::errc()) return std::nullopt;
  const std::string_view query(after, static_cast<size_t>(end - after));
  int size = 0;
  if (!query.empty()) {
    constexpr std::string_view kSize = "?size=";
    if (!query.starts_with(kSize)) return std::nullopt;
    const char* digits = query.data() + kSize.size();
    const auto [last, parsed] = std::from_chars(digits, end, size);
    // from_chars stores 300 for "300px" and stops at the "p"; the leftover text turns the size
    // back to 0.
    if (parsed != std::errc() || last != end) size = 0;
  }
  request.size = thumbnail_step(size);
  return request;
}

SurveyWorker::SurveyWorker(std::shared_ptr<JsonEventSink> events) : events_(std::move(events)) {}

// Cancelling first keeps the join from waiting for a whole survey.
SurveyWorker::~SurveyWorker() {
  cancel();
  threads_.join_all();
}

void SurveyWorker::cancel() {
  // Relaxed order is enough, as the flag carries no other data. The pointer itself has no lock, so
  // cancel belongs on the thread that calls start.
  if (running_) running_->store(true, std::memory_order_relaxed);
}

// One survey, start to end, on its thread: its events, and what the import
// and the thumbnails later ask of it.
void SurveyWorker::survey_once(uint64_t id, const Config& config, const CancelFlag& flag,
                               JsonEventSink& events, Done& done) {
  // The card as it is before planning: a change during the survey is a
  // change since the photographer looked.
  const uint64_t fingerprint = config.source ? card_fingerprint(*config.source) : 0;
  auto last_sent = std::chrono::steady_clock::now();
  const auto report = [&](const SurveyProgress& progress) {
    const auto now = std::chrono::steady_clock::now();
    // With the clock started at 0 ms, a report at 40 ms is dropped, one at 120 ms is sent, and the
    // next must wait until 220 ms. The report where done equals total passes at any time.
    if (progress.done != progress.total && now - last_sent < kProgressInterval) return;
    last_sent = now;
    Json payload = Json::object();
    payload["id"] = id;
    payload["done"] = progress.done;
    payload["total"] = progress.total;
    events.send("survey-progress", payload);
  };
  Result<Survey> surveyed = survey_source(config, flag, report);
  Json payload = Json::object();
  payload["id"] = id;
  if (!surveyed.has_value()) {
    payload["message"] = surveyed.error().message;
    events.send("survey-failed", payload);
    return;
  }
  // Const and shared: a reader copies the pointer under the lock and goes on using the survey even
  // if a newer one replaces it.
  auto survey = std::make_shared<const Survey>(std::move(surveyed).value());
  {
    // Stored before "survey-done" is sent, so that a page asking about this id on that event finds
    // it.
    std::lock_guard lock(done.mutex);
    // An older survey that ends after a newer one is not remembered.
    if (id > done.id) {
      done.id = id;
      done.config = config;
      done.fingerprint = fingerprint;
      done.survey = survey;
    }
  }
  payload["survey"] = survey_to_json(*survey);
  events.send("survey-done", payload);
}

uint64_t SurveyWorker::start(Config config) {
  TROVANA_ASSERT_MAIN_THREAD();
  cancel();
  // A flag for each run: clearing a shared one would revive the survey just cancelled. That one is
  // not waited for and may still send events, under its own id.
  auto flag = std::make_shared<CancelFlag>(false);
  const uint64_t id = ++last_id_;
  // The thread captures no pointer to the worker, only its own values and shared objects.
  threads_.start([id, config = std::move(config), flag, events = events_, done = done_] {
    try {
      survey_once(id, config, *flag, *events, *done);
    } catch (const std::exception& failure) {
      // Out of memory or a library fault: the page still has to hear that
      // the survey is over.
      Json payload = Json::object();
      payload["id"] = id;
      // The text of an exception need not be UTF-8, which JSON requires.
      payload["message"] = repair_utf8(failure.what());
      events->send("survey-failed", payload);
    }
  });
  running_ = std::move(flag);
  return id;
}

std::optional<SurveyWorker::Looked> SurveyWorker::looked_at(uint64_t id) const {
  std::lock_guard lock(done_->mutex);
  // Id 0 is refused because it would match the record before any survey is done.
  if (id == 0 || id != done_->id) return std::nullopt;
  return Looked{done_->config, done_->fingerprint};
}

std::vector<std::string> SurveyWorker::thumbnail_files(uint64_t id, size_t group) const {
  std::shared_ptr<const Survey> survey;
  {
    std::lock_guard lock(done_->mutex);
    if (id == 0 || id != done_->id) return {};
    survey = done_->survey;
  }
  if (!survey || group >= survey->groups.size()) return {};
  return thumbnail_candidates(survey->groups[group].members);
}

std::optional<Result<std::vector<std::string>>> SurveyWorker::chosen_destinations(
    uint64_t id, const Selection& selection, size_t count) const {
  std::shared_ptr<const Survey> survey;
  Config config;
  {
    std::lock_guard lock(done_->mutex);
    // The outer optional says whether this survey is still the remembered one; the Result inside
    // carries the outcome of the choice itself.
    if (id == 0 || id != done_->id || !done_->survey) return std::nullopt;
    survey = done_->survey;
    config = done_->config;
  }
  // Qualified, since the plain name would find this member function.
  return trovana::chosen_destinations(config, *survey, selection, count);
}

}  // namespace trovana
