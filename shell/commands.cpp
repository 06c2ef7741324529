#include "commands.h"

#include <array>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/settings_store.h"
#include "base/text.h"
#include "folder_checks.h"
#include "plan/config.h"
#include "plan/template.h"

namespace trovana {
namespace {

using Json = nlohmann::ordered_json;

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

  // A string or null; null, or a key left out, is nothing.
  std::optional<std::string> optional_text(std::string_view key) {
    if (error_) return std::nullopt;
    const auto found = args_.find(std::string(key));
    if (found == args_.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) {
      fail(key, std::string("expected a string or null, got ") + found->type_name());
      return std::nullopt;
    }
    return found->get_ref<const std::string&>();
  }

  // An array of strings, or null; null, or a key left out, is an empty list.
  std::vector<std::string> optional_text_list(std::string_view key) {
    if (error_) return {};
    const auto found = args_.find(std::string(key));
    if (found == args_.end() || found->is_null()) return {};
    if (!found->is_array()) {
      fail(key, std::string("expected an array or null, got ") + found->type_name());
      return {};
    }
    std::vector<std::string> list;
    list.reserve(found->size());
    for (const Json& item : *found) {
      if (!item.is_string()) {
        fail(key, std::string("expected strings, got ") + item.type_name());
        return {};
      }
      list.push_back(item.get<std::string>());
    }
    return list;
  }

  // A whole number from 1 up, or null; null, or a key left out, is nothing.
  std::optional<uint64_t> optional_id(std::string_view key) {
    if (error_) return std::nullopt;
    const auto found = args_.find(std::string(key));
    if (found == args_.end() || found->is_null()) return std::nullopt;
    if (!found->is_number_unsigned() || found->get<uint64_t>() == 0) {
      fail(key, std::string("expected a number from 1 up or null, got ") + found->dump());
      return std::nullopt;
    }
    return found->get<uint64_t>();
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

Reply null_or_error(Result<void> done) {
  if (!done.has_value()) return std::move(done).error();
  return Json(nullptr);
}

// Argument decoders: each reads the arguments of one kind of command, in
// order; the first fault stops the command before it acts.

struct NoArguments {};
NoArguments no_arguments(Arguments&) { return {}; }

Config config_argument(Arguments& in) { return in.config("config"); }

template <const char* kKey>
std::string text_argument(Arguments& in) {
  return in.text(kKey);
}
constexpr char kFolder[] = "folder";
constexpr char kPath[] = "path";
constexpr char kVolume[] = "volume";

struct PreviewArguments {
  std::string folder;
  std::string filename;
  std::string lang;
};
PreviewArguments preview_arguments(Arguments& in) {
  // Braces read the arguments in this order.
  return PreviewArguments{in.text("folder"), in.text("filename"), in.text("lang")};
}

// All optional, so that a call without arguments shows a plain picker.
FolderRequest pick_arguments(Arguments& in) {
  FolderRequest request;
  request.title = in.optional_text("title").value_or("");
  request.accept = in.optional_text("accept").value_or("");
  request.start_folders = in.optional_text_list("folders");
  return request;
}

struct FolderArguments {
  std::optional<std::string> source;
  std::optional<std::string> destination;
  std::optional<std::string> backup_destination;
};
FolderArguments folder_arguments(Arguments& in) {
  return FolderArguments{in.optional_text("source"), in.optional_text("destination"),
                         in.optional_text("backup_destination")};
}

struct ImportArguments {
  Config config;
  // The first file of each group the photographer left on the card.
  std::vector<std::string> left_out;
  // The survey the photographer looked at, if any.
  std::optional<uint64_t> survey;
};
ImportArguments import_arguments(Arguments& in) {
  return ImportArguments{in.config("config"), in.optional_text_list("left_out"),
                         in.optional_id("survey")};
}

struct DestinationArguments {
  std::optional<uint64_t> survey;
  // The first file of each group the photographer left on the card.
  std::vector<std::string> left_out;
};
DestinationArguments destination_arguments(Arguments& in) {
  return DestinationArguments{in.optional_id("survey"), in.optional_text_list("left_out")};
}

// Handlers: each gets its decoded arguments and answers through `respond`,
// exactly once.

struct Context {
  Desktop& desktop;
  AppState& state;
  const std::shared_ptr<JsonEventSink>& events;
  SurveyWorker& surveys;
};

void load_config(Context& context, NoArguments, Respond respond) {
  Result<std::filesystem::path> folder = context.desktop.settings_folder();
  Config config = folder.has_value() ? load_settings(folder.value()) : Config{};
  // On a first start the page speaks the desktop's language; a stored
  // language, whatever it is, is kept.
  std::error_code error;
  if (!folder.has_value() || !std::filesystem::exists(folder.value() / "config.json", error))
    config.language = context.desktop.system_language();
  respond(config_reply(config));
}

void save_config(Context& context, Config config, Respond respond) {
  Result<std::filesystem::path> folder = context.desktop.settings_folder();
  if (!folder.has_value()) return respond(std::move(folder).error());
  respond(null_or_error(save_settings(folder.value(), config)));
}

void pick_folder(Context& context, FolderRequest request, Respond respond) {
  context.desktop.pick_folder(request, [respond](std::optional<std::filesystem::path> chosen) {
    if (!chosen) return respond(Json(nullptr));
    const std::string& native = chosen->native();
    if (!is_valid_utf8(native)) return respond(Error(std::string(kInvalidPath)));
    respond(Json(native));
  });
}

void preview_path(Context&, PreviewArguments args, Respond respond) {
  Result<std::string> preview = preview_example(args.folder, args.filename, args.lang);
  if (!preview.has_value()) return respond(std::move(preview).error());
  respond(Json(std::move(preview).value()));
}

// {"source": problem or null, "destination": ..., "backup_destination": ...},
// a problem being {"kind": text, "detail": text or null}.
void check_folders_command(Context&, FolderArguments args, Respond respond) {
  const auto path = [](const std::optional<std::string>& text) {
    return text ? std::optional<std::filesystem::path>(*text) : std::nullopt;
  };
  const FolderProblems problems =
      check_folders(path(args.source), path(args.destination), path(args.backup_destination));
  const auto json = [](const std::optional<FolderProblem>& problem) {
    if (!problem) return Json(nullptr);
    Json object = Json::object();
    object["kind"] = problem->kind;
    object["detail"] = optional_text(problem->detail);
    return object;
  };
  Json reply = Json::object();
  reply["source"] = json(problems.source);
  reply["destination"] = json(problems.destination);
  reply["backup_destination"] = json(problems.backup_destination);
  respond(std::move(reply));
}

// With the survey the photographer looked at, the import executes that plan:
// settings that would plan differently are refused ("plan changed"), and a
// card whose files changed since ends the run with "card changed" before
// anything is read; the page then surveys the card again and says so.
void start_import_command(Context& context, ImportArguments args, Respond respond) {
  CardCheck check;
  if (args.survey) {
    const std::optional<SurveyWorker::Looked> looked = context.surveys.looked_at(*args.survey);
    if (!looked || !same_plan(looked->config, args.config)) return respond(Error("plan changed"));
    check = [fingerprint =
                 looked->fingerprint](const Config& config) -> std::optional<std::string> {
      if (config.source && card_fingerprint(*config.source) != fingerprint) return "card changed";
      return std::nullopt;
    };
  }
  Selection selection;
  selection.left_out.insert(std::make_move_iterator(args.left_out.begin()),
                            std::make_move_iterator(args.left_out.end()));
  respond(null_or_error(start_import(context.state, std::move(args.config), context.events,
                                     std::move(selection), std::move(check))));
}

// Surveys the card of `config` on a thread of its own, cancelling the survey
// that runs; answers {"id": n} at once, and the survey's events follow.
void survey_command(Context& context, Config config, Respond respond) {
  try {
    Json reply = Json::object();
    reply["id"] = context.surveys.start(std::move(config));
    respond(std::move(reply));
  } catch (const std::system_error& failure) {
    respond(Error(failure.what()));
  }
}

// Where the first chosen photos of the survey `survey` would go, the groups
// of `left_out` staying on the card: a list of paths relative to the
// destination, or null when that survey is no longer the last one done.
constexpr size_t kShownDestinations = 3;
void survey_destinations(Context& context, DestinationArguments args, Respond respond) {
  Selection selection;
  selection.left_out.insert(std::make_move_iterator(args.left_out.begin()),
                            std::make_move_iterator(args.left_out.end()));
  const auto shown =
      args.survey ? context.surveys.chosen_destinations(*args.survey, selection, kShownDestinations)
                  : std::nullopt;
  if (!shown) {
    respond(Json(nullptr));
  } else if (!shown->has_value()) {
    respond(shown->error());
  } else {
    respond(Json(shown->value()));
  }
}

void cancel_survey(Context& context, NoArguments, Respond respond) {
  context.surveys.cancel();
  respond(Json(nullptr));
}

void cancel_import_command(Context& context, NoArguments, Respond respond) {
  cancel_import(context.state);
  respond(Json(nullptr));
}

void source_volume(Context& context, std::string path, Respond respond) {
  respond(optional_text(context.desktop.source_volume(path)));
}

void eject_volume(Context& context, std::string volume, Respond respond) {
  context.desktop.eject_volume(
      volume, [respond](Result<void> ejected) { respond(null_or_error(std::move(ejected))); });
}

void reveal_folder(Context& context, std::string folder, Respond respond) {
  respond(null_or_error(context.desktop.reveal_folder(folder)));
}

void open_photolab(Context& context, std::string folder, Respond respond) {
  const std::optional<std::filesystem::path> program = context.desktop.find_photolab();
  if (!program) return respond(Error(std::string(kNoPhotoLab)));
  respond(null_or_error(context.desktop.launch(*program, folder)));
}

void photolab_installed(Context& context, NoArguments, Respond respond) {
  respond(Json(context.desktop.find_photolab().has_value()));
}

// [{"name": text, "root": text}, ...]: the cards mounted now.
void cards_command(Context& context, NoArguments, Respond respond) {
  Json list = Json::array();
  for (const Card& card : context.desktop.cards()) {
    if (!is_valid_utf8(card.root) || !is_valid_utf8(card.name)) continue;
    Json item = Json::object();
    item["name"] = card.name;
    item["root"] = card.root;
    list.push_back(std::move(item));
  }
  respond(std::move(list));
}

void opened_folder(Context& context, NoArguments, Respond respond) {
  const std::optional<std::string> folder = context.desktop.opened_folder();
  if (folder && !is_valid_utf8(*folder)) return respond(Error(std::string(kInvalidPath)));
  respond(optional_text(folder));
}

void quit_app(Context& context, NoArguments, Respond respond) {
  respond(Json(nullptr));
  context.desktop.quit_app();
}

using Run = void (*)(Context&, Arguments&, Respond);

// Decodes the arguments, then hands them to the handler unless a fault was found.
template <auto decode, auto handle>
void run(Context& context, Arguments& in, Respond respond) {
  auto args = decode(in);
  if (!in.ok()) return respond(in.error());
  handle(context, std::move(args), std::move(respond));
}

struct Command {
  std::string_view name;
  Run run;
};

// The commands the page may invoke: name, argument decoder, handler. This
// table is the whole list.
constexpr Command kCommands[] = {
    {"load_config", run<no_arguments, load_config>},
    {"save_config", run<config_argument, save_config>},
    {"pick_folder", run<pick_arguments, pick_folder>},
    {"preview_path", run<preview_arguments, preview_path>},
    {"start_import", run<import_arguments, start_import_command>},
    {"cancel_import", run<no_arguments, cancel_import_command>},
    {"source_volume", run<text_argument<kPath>, source_volume>},
    {"eject_volume", run<text_argument<kVolume>, eject_volume>},
    {"reveal_folder", run<text_argument<kFolder>, reveal_folder>},
    {"open_photolab", run<text_argument<kFolder>, open_photolab>},
    {"photolab_installed", run<no_arguments, photolab_installed>},
    {"quit_app", run<no_arguments, quit_app>},
    {"check_folders", run<folder_arguments, check_folders_command>},
    {"cards", run<no_arguments, cards_command>},
    {"opened_folder", run<no_arguments, opened_folder>},
    {"survey", run<config_argument, survey_command>},
    {"cancel_survey", run<no_arguments, cancel_survey>},
    {"survey_destinations", run<destination_arguments, survey_destinations>},
};

constexpr auto kNames = [] {
  std::array<std::string_view, std::size(kCommands)> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

}  // namespace

Commands::Commands(Desktop& desktop, AppState& state, std::shared_ptr<JsonEventSink> events)
    : desktop_(desktop), state_(state), events_(events), surveys_(std::move(events)) {}

std::span<const std::string_view> Commands::names() { return kNames; }

void Commands::invoke(std::string_view name, const Json& args, Respond respond) {
  TROVANA_ASSERT_MAIN_THREAD();
  if (!args.is_object()) {
    respond(Error(std::string(name) + ": the arguments are not an object"));
    return;
  }
  for (const Command& command : kCommands) {
    if (command.name != name) continue;
    Arguments in(name, args);
    Context context{desktop_, state_, events_, surveys_};
    command.run(context, in, std::move(respond));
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
