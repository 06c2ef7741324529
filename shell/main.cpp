// trovana: the desktop program. One window showing the embedded page; the
// page's commands are served by the command table, imports run on their own
// threads.
//
// --automation lets a WebDriver session (WebKitWebDriver) drive the window.
// Only then, TROVANA_TEST_PICK_FOLDER names the folder that the folder picker
// answers without showing itself (empty: the user cancelled), and
// TROVANA_TEST_MESSAGE_BOX the button ("ok", "cancel", or "default" as the
// Enter key would) that answers the page's message boxes, which are shown as
// usual; "ok@1500" answers once the box has been on screen for 1.5 s; and
// TROVANA_TEST_CARD names a folder taken for a card's root, mounted when the
// folder appears (with a DCIM folder inside) and unmounted when it goes.
//
// `trovana PATH` (a path or a file:// URI, as a card's "open with" gives it)
// opens with PATH as the import's source.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/settings_store.h"
#include "base/version.h"
#include "commands.h"
#include "desktop_font.h"
#include "import/run.h"
#include "linux_desktop.h"
#include "webview.h"
#include "window_state.h"

namespace {

using namespace trovana;

struct Program {
  Automation automation = Automation::off;
  AppState state;
  std::unique_ptr<LinuxDesktop> desktop;
  std::unique_ptr<Commands> commands;
  std::optional<std::string> opened_folder;
  // The window's size as last seen, written when the program ends.
  WindowState window_state;
  bool window_shown = false;
};

void on_size_allocate(GtkWidget* window, GdkRectangle*, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  // A maximized window keeps the size it had before.
  if (program.window_state.maximized || gtk_window_is_maximized(GTK_WINDOW(window))) return;
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  if (width > 0 && height > 0) {
    program.window_state.width = width;
    program.window_state.height = height;
    program.window_shown = true;
  }
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  program.window_state.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

// The page's text in the desktop's user-interface font.
void give_desktop_font(WebKitWebView* view) {
  gchar* description = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-font-name", &description, nullptr);
  const std::string css =
      desktop_font_css(font_family_of(description != nullptr ? description : ""));
  g_free(description);
  if (css.empty()) return;
  WebKitUserStyleSheet* sheet =
      webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(webkit_web_view_get_user_content_manager(view),
                                              sheet);
  webkit_user_style_sheet_unref(sheet);
}

void on_activate(GtkApplication* app, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  // One window per process; a second start is a second process with its own state.
  if (program.commands) return;
  // The installed theme's icon comes first; the program's own copy is found
  // when it runs from where it was built.
  gtk_icon_theme_add_resource_path(gtk_icon_theme_get_default(), "/org/trovana/app/icons");
  gtk_window_set_default_icon_name(std::string(kAppId).c_str());
  const MainWindow window = create_main_window(app, program.automation);
  give_desktop_font(window.view);

  std::optional<std::string> picked_folder;
  if (const char* folder = std::getenv("TROVANA_TEST_PICK_FOLDER");
      folder != nullptr && program.automation == Automation::on)
    picked_folder = folder;
  program.desktop =
      std::make_unique<LinuxDesktop>(window.window, G_APPLICATION(app), std::move(picked_folder));
  program.desktop->set_opened_folder(program.opened_folder);
  if (Result<std::filesystem::path> folder = program.desktop->settings_folder(); folder.has_value())
    program.window_state = load_window_state(folder.value());
  gtk_window_set_default_size(window.window, program.window_state.width,
                              program.window_state.height);
  if (program.window_state.maximized) gtk_window_maximize(window.window);
  g_signal_connect(window.window, "size-allocate", G_CALLBACK(on_size_allocate), &program);
  g_signal_connect(window.window, "window-state-event", G_CALLBACK(on_window_state), &program);

  const std::shared_ptr<JsonEventSink> events = make_page_events(window.view);
  program.commands = std::make_unique<Commands>(*program.desktop, program.state, events);
  VolumeWatch& cards = program.desktop->watch_cards(
      [events](const Card& card) {
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        payload["name"] = card.name;
        payload["root"] = card.root;
        events->send("card-inserted", payload);
      },
      [events](const std::string& root) {
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        payload["root"] = root;
        events->send("card-removed", payload);
      });
  if (const char* card = std::getenv("TROVANA_TEST_CARD");
      card != nullptr && *card != '\0' && program.automation == Automation::on)
    cards.watch_folder(card);
  std::optional<MessageBoxAnswer> message_box_answer;
  if (const char* answer = std::getenv("TROVANA_TEST_MESSAGE_BOX");
      answer != nullptr && program.automation == Automation::on) {
    message_box_answer = parse_message_box_answer(answer);
    if (!message_box_answer)
      g_warning("TROVANA_TEST_MESSAGE_BOX: expected ok, cancel or default[@ms]");
  }
  show_page(window, *program.commands, message_box_answer);
}

// `trovana PATH`: the first local path is the source the page opens with.
void on_open(GApplication* app, GFile** files, gint count, const gchar*, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  for (gint i = 0; i < count && !program.opened_folder; ++i) {
    gchar* path = g_file_get_path(files[i]);
    if (path != nullptr) {
      program.opened_folder = path;
    } else {
      gchar* uri = g_file_get_uri(files[i]);
      g_warning("%s is not a local folder", uri);
      g_free(uri);
    }
    g_free(path);
  }
  on_activate(GTK_APPLICATION(app), data);
}

// Writes the window's size for the next start, once it has been shown.
void save_window(Program& program) {
  if (!program.window_shown || !program.desktop) return;
  Result<std::filesystem::path> folder = program.desktop->settings_folder();
  if (!folder.has_value()) return;
  if (Result<void> saved = save_window_state(folder.value(), program.window_state);
      !saved.has_value())
    g_warning("the window's size was not saved: %s", saved.error().message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Program program;
  // Our own option is taken out; GApplication handles (and refuses) the rest.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--automation") == 0) {
      program.automation = Automation::on;
    } else if (i > 0 && std::strcmp(argv[i], "--version") == 0) {
      // Answered before GTK starts, so that it works without a display.
      std::printf("trovana %.*s\n", static_cast<int>(version().size()), version().data());
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else {
      args.push_back(argv[i]);
    }
  }
  args.push_back(nullptr);

  GtkApplication* app =
      gtk_application_new(std::string(kAppId).c_str(),
                          GApplicationFlags(G_APPLICATION_NON_UNIQUE | G_APPLICATION_HANDLES_OPEN));
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &program);
  g_signal_connect(app, "open", G_CALLBACK(on_open), &program);
  const int status =
      g_application_run(G_APPLICATION(app), static_cast<int>(args.size()) - 1, args.data());
  // A running import stops after its current photo; the program ends once it
  // has, so that nothing is left half-written.
  cancel_import(program.state);
  wait_for_import_threads(program.state);
  save_window(program);
  // The commands and the desktop are torn down before the window's
  // application, which outlives them.
  program.commands.reset();
  program.desktop.reset();
  g_object_unref(app);
  return status;
}
