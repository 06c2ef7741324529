// The commands the page invokes through the bridge, each with its argument
// decoding, reply and rejection texts. No GTK here: the desktop and the event
// sink are handed in, so the table can be driven with JSON alone.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "desktop.h"
#include "import/records_json.h"
#include "import/run.h"
#include "survey_worker.h"

namespace trovana {

// A command's answer: a JSON value, or a rejection with its text.
using Reply = Result<nlohmann::ordered_json>;
using Respond = std::function<void(Reply)>;

class Commands {
 public:
  // `desktop` and `state` must outlive this object; `events` receives the
  // events of the import runs and of the card's surveys, from their threads.
  Commands(Desktop& desktop, AppState& state, std::shared_ptr<JsonEventSink> events);

  // Runs the command `name` with its argument object. `respond` is called
  // exactly once: before this returns, except for pick_folder and
  // eject_volume, whose answers come later from the desktop. A missing or
  // ill-typed argument, or a name outside the table, is rejected before
  // anything else is done.
  void invoke(std::string_view name, const nlohmann::ordered_json& args, Respond respond);

  // The same for a bridge message: the JSON text {"command": name, "args": {...}}.
  void invoke_message(std::string_view message, Respond respond);

  // The names of the commands, in the order of the table.
  static std::span<const std::string_view> names();

  // The file the thumbnail of a group of the last survey is drawn from.
  const SurveyWorker& surveys() const { return surveys_; }

 private:
  Desktop& desktop_;
  AppState& state_;
  std::shared_ptr<JsonEventSink> events_;
  // Declared last: destroyed first, its thread joined while the rest exists.
  SurveyWorker surveys_;
};

// The text the bridge hands back to the page for a reply:
// {"value": ...} or {"error": "text"}, ASCII only.
std::string encode_reply(const Reply& reply);

// A script that hands one event to the page's listeners through the bridge
// object; ASCII only, whatever the payload holds.
std::string event_script(std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace trovana
