#include "linux_desktop.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/settings_store.h"
#include "base/text.h"
#include "import/run.h"
#include "photolab.h"

namespace trovana {
namespace {

namespace fs = std::filesystem;

struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Ref = std::unique_ptr<T, GObjectDeleter>;

struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

Error take_error(GError* error) {
  Error result(error->message);
  g_error_free(error);
  return result;
}

// The page hands over paths as data. A text that begins with "-" would be
// read as an option by the program started, so it is given as "./-..." which
// names the same file.
std::string as_operand(const std::string& argument) {
  if (!argument.empty() && argument.front() == '-') return "./" + argument;
  return argument;
}

// Starts `argv` without a shell and lets it go: GLib reaps the child, the
// caller never waits for it.
Result<void> spawn_detached(std::vector<std::string> argv, GSpawnFlags flags) {
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, pointers.data(), nullptr, flags, nullptr, nullptr, nullptr, &error))
    return take_error(error);
  return {};
}

struct PickRequest {
  Desktop::FolderChosen done;
};

void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PickRequest> request(static_cast<PickRequest*>(data));
  std::optional<fs::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    Ref<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
    if (file) {
      // Null for a choice that is not a local folder.
      GString_ path(g_file_get_path(file.get()));
      if (path) chosen = fs::path(path.get());
    }
  }
  g_object_unref(dialog);
  request->done(std::move(chosen));
}

struct EjectRequest {
  Desktop::Finished done;
  bool ejecting = true;
};

void on_eject_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EjectRequest> request(static_cast<EjectRequest*>(data));
  GMount* mount = G_MOUNT(source);
  GError* error = nullptr;
  const gboolean ok = request->ejecting
                          ? g_mount_eject_with_operation_finish(mount, result, &error)
                          : g_mount_unmount_with_operation_finish(mount, result, &error);
  if (!ok) return request->done(take_error(error));
  request->done({});
}

}  // namespace

LinuxDesktop::LinuxDesktop(GtkWindow* window, GApplication* app,
                           std::optional<std::string> picked_folder)
    : window_(window), app_(app), picked_folder_(std::move(picked_folder)) {}

std::string LinuxDesktop::system_language() {
  // LANGUAGE, LC_ALL, LC_MESSAGES and LANG, in GLib's order of preference,
  // each with its variants ("en_US.UTF-8", "en_US", "en", ..., "C").
  for (const gchar* const* name = g_get_language_names(); *name != nullptr; ++name) {
    const std::string_view code(*name);
    const std::string_view language = code.substr(0, code.find_first_of("_.@"));
    if (language == "en" || language == "fr") return std::string(language);
  }
  return {};
}

Result<fs::path> LinuxDesktop::settings_folder() {
  const char* dir = g_get_user_config_dir();
  if (dir == nullptr || *dir == '\0') return Error("the user's configuration folder is unknown");
  return settings_folder_in(dir);
}

void LinuxDesktop::pick_folder(FolderChosen done) {
  TROVANA_ASSERT_MAIN_THREAD();
  if (picked_folder_) {
    if (picked_folder_->empty()) return done(std::nullopt);
    return done(fs::path(*picked_folder_));
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      nullptr, window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_pick_response),
                   new PickRequest{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::optional<fs::path> LinuxDesktop::find_photolab() {
  const std::optional<fs::path> programs = programs_folder();
  if (!programs) return std::nullopt;
  return find_photolab_in(*programs);
}

Result<void> LinuxDesktop::launch(const fs::path& program, const std::string& argument) {
  return spawn_detached({program.native(), as_operand(argument)}, G_SPAWN_DEFAULT);
}

Result<void> LinuxDesktop::reveal_folder(const std::string& folder) {
  return spawn_detached({"xdg-open", as_operand(folder)}, G_SPAWN_SEARCH_PATH);
}

std::optional<std::string> LinuxDesktop::source_volume(const std::string& path) {
  TROVANA_ASSERT_MAIN_THREAD();
  // A relative path names no volume.
  if (path.empty() || path.front() != '/') return std::nullopt;
  Ref<GFile> file(g_file_new_for_path(path.c_str()));
  // Only the volumes a user sees (cards, USB disks, network mounts) are
  // found; the root file system and /home are not.
  Ref<GMount> mount(g_file_find_enclosing_mount(file.get(), nullptr, nullptr));
  if (!mount) return std::nullopt;
  Ref<GFile> root(g_mount_get_root(mount.get()));
  GString_ root_path(g_file_get_path(root.get()));
  if (!root_path) return std::nullopt;
  return path_to_text(fs::path(root_path.get()));
}

void LinuxDesktop::eject_volume(const std::string& volume, Finished done) {
  TROVANA_ASSERT_MAIN_THREAD();
  Ref<GFile> file(g_file_new_for_path(volume.c_str()));
  GError* error = nullptr;
  Ref<GMount> mount(g_file_find_enclosing_mount(file.get(), nullptr, &error));
  if (!mount) return done(take_error(error));
  // Lets GIO ask the user, for example when files on the volume are open.
  Ref<GMountOperation> operation(gtk_mount_operation_new(window_));
  auto* request = new EjectRequest{std::move(done), g_mount_can_eject(mount.get()) != FALSE};
  if (request->ejecting) {
    g_mount_eject_with_operation(mount.get(), G_MOUNT_UNMOUNT_NONE, operation.get(), nullptr,
                                 on_eject_finished, request);
  } else {
    g_mount_unmount_with_operation(mount.get(), G_MOUNT_UNMOUNT_NONE, operation.get(), nullptr,
                                   on_eject_finished, request);
  }
}

void LinuxDesktop::quit_app() {
  TROVANA_ASSERT_MAIN_THREAD();
  if (app_ != nullptr) g_application_quit(app_);
}

}  // namespace trovana
