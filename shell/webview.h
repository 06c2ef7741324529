// The main window: a GTK window holding a WebKit view of the page embedded
// in the program, served through the trovana:// scheme, with the bridge
// object window.trovana and the page's event delivery. GTK main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string_view>

#include "commands.h"
#include "import/run.h"

namespace trovana {

// The address of the page inside the program.
inline constexpr const char* kPageUri = "trovana://app/index.html";

enum class Automation { off, on };

struct MainWindow {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

// Builds the window (760×680, no smaller than 640×600, titled Trovana) and
// its view, without loading anything yet. Under automation the view is
// controlled by the WebDriver session, which is handed this view.
MainWindow create_main_window(GtkApplication* app, Automation automation);

// Sends events to the page shown in `view`. send() may be called from any
// thread; the page receives the events on the main loop, in order. Events
// sent once the view is gone are dropped.
std::shared_ptr<EventSink> make_page_events(WebKitWebView* view);

// How automated tests answer the page's message boxes (alert and confirm):
// the box is shown as for the user, and once it has been on screen for
// `shown_ms` it is answered with `button`: OK, Cancel, or the box's default
// button, as the Enter key would.
struct MessageBoxAnswer {
  enum class Button { ok, cancel, default_button };
  Button button = Button::cancel;
  unsigned shown_ms = 0;
};

// Reads "ok", "cancel" or "default", optionally followed by "@" and the
// milliseconds the box stays on screen before it is answered ("ok@1500");
// nothing for any other text.
std::optional<MessageBoxAnswer> parse_message_box_answer(std::string_view text);

// Connects the page's bridge to `commands` (which must outlive the view) and
// its alert and confirm to the desktop's message box (answered by `answer`
// when it is set), and loads the page.
void show_page(MainWindow window, Commands& commands,
               std::optional<MessageBoxAnswer> answer = std::nullopt);

}  // namespace trovana
