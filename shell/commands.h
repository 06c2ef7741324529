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
#include "import/run.h"

namespace trovana {

// A command's answer: a JSON value, or a rejection with its text.
using Reply = Result<nlohmann::ordered_json>;
using Respond = std::function<void(Reply)>;

class Commands {
 public:
  // `desktop` and `state` must outlive this object; `events` receives the
  // import runs' events, from their threads.
  Commands(Desktop& desktop, AppState& state, std::shared_ptr<EventSink> events);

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

 private:
  Desktop& desktop_;
  AppState& state_;
  std::shared_ptr<EventSink> events_;
};

// The text the bridge hands back to the page for a reply:
// {"value": ...} or {"error": "text"}, ASCII only.
std::string encode_reply(const Reply& reply);

// A script that hands one event to the page's listeners through the bridge
// object; ASCII only, whatever the payload holds.
std::string event_script(std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace trovana
