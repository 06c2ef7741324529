#include "commands.h"

#include <array>
#include <optional>
#include <utility>

#include "config.h"
#include "settings_store.h"
#include "template.h"
#include "text.h"

namespace trovana {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 12> kNames = {
    "load_config",   "save_config",   "pick_folder",        "preview_path",
    "start_import",  "cancel_import", "source_volume",      "eject_volume",
    "reveal_folder", "open_photolab", "photolab_installed", "quit_app",
};

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";
constexpr std::string_view kNoPhotoLab = "DxO PhotoLab not found";

// Never throws: bytes that are not UTF-8 are replaced.
std::string dump_ascii(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Reads the arguments of one command. The first fault is kept, and every
// later read is skipped, so a handler checks ok() once before it acts.
class Arguments {
 public:
  Arguments(std::string_view command, const Json& args) : command_(command), args_(args) {}

  std::string text(std::string_view key) {
    const Json* value = find(key);
    if (value == nullptr) return {};
    if (!value->is_string()) {
      fail(key, std::string("expected a string, got ") + value->type_name());
      return {};
    }
    return value->get_ref<const std::string&>();
  }

  Config config(std::string_view key) {
    const Json* value = find(key);
    if (value == nullptr) return {};
    if (!value->is_object()) {
      fail(key, std::string("expected an object, got ") + value->type_name());
      return {};
    }
    Result<Config> read = config_from_json(*value);
    if (!read.has_value()) {
      fail(key, read.error().message);
      return {};
    }
    return std::move(read).value();
  }

  bool ok() const { return !error_.has_value(); }
  Error error() const { return *error_; }

 private:
  const Json* find(std::string_view key) {
    if (error_) return nullptr;
    const auto found = args_.find(std::string(key));
    if (found == args_.end()) {
      error_ = Error(std::string(command_) + ": missing argument \"" + std::string(key) + "\"");
      return nullptr;
    }
    return &*found;
  }

  void fail(std::string_view key, const std::string& fault) {
    error_ = Error(std::string(command_) + ": argument \"" + std::string(key) + "\": " + fault);
  }

  std::string_view command_;
  const Json& args_;
  std::optional<Error> error_;
};

Reply config_reply(const Config& config) {
  Result<Json> json = config_to_json(config);
  if (json.has_value()) return std::move(json).value();
  // Records read from JSON hold UTF-8 paths only; the default record is the
  // answer that always exists.
  return config_to_json(Config{}).value();
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

Commands::Commands(Desktop& desktop, AppState& state, std::shared_ptr<EventSink> events)
    : desktop_(desktop), state_(state), events_(std::move(events)) {}

std::span<const std::string_view> Commands::names() { return kNames; }

void Commands::invoke(std::string_view name, const Json& args, Respond respond) {
  if (!args.is_object()) {
    respond(Error(std::string(name) + ": the arguments are not an object"));
    return;
  }
  Arguments in(name, args);

  if (name == "load_config") {
    Result<std::filesystem::path> folder = desktop_.settings_folder();
    respond(config_reply(folder.has_value() ? load_settings(folder.value()) : Config{}));
    return;
  }
  if (name == "save_config") {
    const Config config = in.config("config");
    if (!in.ok()) return respond(in.error());
    Result<std::filesystem::path> folder = desktop_.settings_folder();
    if (!folder.has_value()) return respond(std::move(folder).error());
    Result<void> saved = save_settings(folder.value(), config);
    if (!saved.has_value()) return respond(std::move(saved).error());
    return respond(Json(nullptr));
  }
  if (name == "pick_folder") {
    desktop_.pick_folder([respond](std::optional<std::filesystem::path> chosen) {
      if (!chosen) return respond(Json(nullptr));
      const std::string& native = chosen->native();
      if (!is_valid_utf8(native)) return respond(Error(std::string(kInvalidPath)));
      respond(Json(native));
    });
    return;
  }
  if (name == "preview_path") {
    const std::string folder = in.text("folder");
    const std::string filename = in.text("filename");
    const std::string lang = in.text("lang");
    if (!in.ok()) return respond(in.error());
    Result<std::string> preview = preview_example(folder, filename, lang);
    if (!preview.has_value()) return respond(std::move(preview).error());
    return respond(Json(std::move(preview).value()));
  }
  if (name == "start_import") {
    Config config = in.config("config");
    if (!in.ok()) return respond(in.error());
    Result<void> started = start_import(state_, std::move(config), events_);
    if (!started.has_value()) return respond(std::move(started).error());
    return respond(Json(nullptr));
  }
  if (name == "cancel_import") {
    cancel_import(state_);
    return respond(Json(nullptr));
  }
  if (name == "source_volume") {
    const std::string path = in.text("path");
    if (!in.ok()) return respond(in.error());
    return respond(optional_text(desktop_.source_volume(path)));
  }
  if (name == "eject_volume") {
    const std::string volume = in.text("volume");
    if (!in.ok()) return respond(in.error());
    desktop_.eject_volume(volume, [respond](Result<void> ejected) {
      if (!ejected.has_value()) return respond(std::move(ejected).error());
      respond(Json(nullptr));
    });
    return;
  }
  if (name == "reveal_folder") {
    const std::string folder = in.text("folder");
    if (!in.ok()) return respond(in.error());
    Result<void> started = desktop_.reveal_folder(folder);
    if (!started.has_value()) return respond(std::move(started).error());
    return respond(Json(nullptr));
  }
  if (name == "open_photolab") {
    const std::string folder = in.text("folder");
    if (!in.ok()) return respond(in.error());
    const std::optional<std::filesystem::path> program = desktop_.find_photolab();
    if (!program) return respond(Error(std::string(kNoPhotoLab)));
    Result<void> started = desktop_.launch(*program, folder);
    if (!started.has_value()) return respond(std::move(started).error());
    return respond(Json(nullptr));
  }
  if (name == "photolab_installed") return respond(Json(desktop_.find_photolab().has_value()));
  if (name == "quit_app") {
    respond(Json(nullptr));
    desktop_.quit_app();
    return;
  }
  respond(Error("unknown command " + dump_ascii(Json(std::string(name)))));
}

void Commands::invoke_message(std::string_view message, Respond respond) {
  const Json parsed = Json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    respond(Error("the bridge message is not a JSON object"));
    return;
  }
  const auto command = parsed.find("command");
  if (command == parsed.end() || !command->is_string()) {
    respond(Error("the bridge message names no command"));
    return;
  }
  const auto args = parsed.find("args");
  const Json empty = Json::object();
  invoke(command->get_ref<const std::string&>(),
         args == parsed.end() || args->is_null() ? empty : *args, std::move(respond));
}

std::string encode_reply(const Reply& reply) {
  Json wrapped = Json::object();
  if (reply.has_value())
    wrapped["value"] = reply.value();
  else
    wrapped["error"] = reply.error().message;
  return dump_ascii(wrapped);
}

std::string event_script(std::string_view event, const Json& payload) {
  // JSON in ASCII is also a valid script expression.
  return "window.trovana&&window.trovana.__deliver(" + dump_ascii(Json(std::string(event))) + "," +
         dump_ascii(payload) + ");";
}

}  // namespace trovana
