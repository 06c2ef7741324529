// trovana: the desktop program. One window showing the embedded page; the
// page's commands are served by the command table, imports run on their own
// threads.
//
// --automation lets a WebDriver session (WebKitWebDriver) drive the window.
// Only then, TROVANA_TEST_PICK_FOLDER names the folder that the folder picker
// answers without showing itself (empty: the user cancelled), and
// TROVANA_TEST_MESSAGE_BOX the button ("ok", "cancel", or "default" as the
// Enter key would) that answers the page's message boxes, which are shown as
// usual; "ok@1500" answers once the box has been on screen for 1.5 s.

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
#include "import/run.h"
#include "linux_desktop.h"
#include "webview.h"

namespace {

using namespace trovana;

struct Program {
  Automation automation = Automation::off;
  AppState state;
  std::unique_ptr<LinuxDesktop> desktop;
  std::unique_ptr<Commands> commands;
};

void on_activate(GtkApplication* app, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  // One window per process; a second start is a second process with its own state.
  if (program.commands) return;
  gtk_window_set_default_icon_name(std::string(kAppId).c_str());
  const MainWindow window = create_main_window(app, program.automation);

  std::optional<std::string> picked_folder;
  if (const char* folder = std::getenv("TROVANA_TEST_PICK_FOLDER");
      folder != nullptr && program.automation == Automation::on)
    picked_folder = folder;
  program.desktop =
      std::make_unique<LinuxDesktop>(window.window, G_APPLICATION(app), std::move(picked_folder));
  program.commands =
      std::make_unique<Commands>(*program.desktop, program.state, make_page_events(window.view));
  std::optional<MessageBoxAnswer> message_box_answer;
  if (const char* answer = std::getenv("TROVANA_TEST_MESSAGE_BOX");
      answer != nullptr && program.automation == Automation::on) {
    message_box_answer = parse_message_box_answer(answer);
    if (!message_box_answer)
      g_warning("TROVANA_TEST_MESSAGE_BOX: expected ok, cancel or default[@ms]");
  }
  show_page(window, *program.commands, message_box_answer);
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

  GtkApplication* app = gtk_application_new(std::string(kAppId).c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &program);
  const int status =
      g_application_run(G_APPLICATION(app), static_cast<int>(args.size()) - 1, args.data());
  // A running import stops after its current photo; the program ends once it
  // has, so that nothing is left half-written.
  cancel_import(program.state);
  wait_for_import_threads(program.state);
  // The commands and the desktop are torn down before the window's
  // application, which outlives them.
  program.commands.reset();
  program.desktop.reset();
  g_object_unref(app);
  return status;
}
