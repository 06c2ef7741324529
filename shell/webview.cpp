#include "webview.h"

#include <libsoup/soup.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/version.h"
#include "import/records_json.h"
#include "plan/config.h"
#include "thumbnails/thumbnail_cache.h"

namespace trovana {
namespace {

constexpr std::string_view kScheme = "trovana";
constexpr std::string_view kPageOrigin = "trovana://app/";
// trovana://thumb/SURVEY/GROUP?size=N: the thumbnail of a group of the card's
// survey, N device pixels on its long side (parse_thumbnail_request).
constexpr std::string_view kThumbOrigin = "trovana://thumb/";
// The view's data holding its ThumbnailServer.
constexpr const char* kThumbnailsData = "trovana-thumbnails";
// Thumbnails made at once: the machine's cores, no more, so that the window
// stays responsive and its memory bounded while a card is scrolled.
constexpr int kThumbnailThreads = 2;
constexpr const char* kResourceRoot = "/org/trovana/app/ui";
constexpr const char* kHandlerName = "trovana";
constexpr const char* kMessageBoxHandlerName = "trovanaMessageBox";
constexpr const char* kTitle = "Trovana";
// The page's own background, drawn by the window and the view until the page
// has painted, so that the first frame is already dark.
constexpr const char* kBackgroundCss = "window { background-color: #121417; }";
constexpr GdkRGBA kBackground = {0x12 / 255.0, 0x14 / 255.0, 0x17 / 255.0, 1.0};
// The view's data holding the bridge key (below).
constexpr const char* kBridgeKeyData = "trovana-bridge-key";
// Stands in the bridge script for the key.
constexpr std::string_view kKeyPlaceholder = "@BRIDGE_KEY@";
constexpr std::string_view kVersionPlaceholder = "@VERSION@";
constexpr std::string_view kDefaultsPlaceholder = "@DEFAULTS@";
constexpr std::size_t kBridgeKeyLength = 32;

// Sent with every file besides the page's own meta tag: nothing but the
// page's own files, no inline script, and no frame (the page has none, and a
// frame must not show the program's files either: WebKit does not apply
// frame-ancestors to a custom scheme).
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' trovana://thumb; "
    "object-src 'none'; "
    "frame-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Defines window.trovana before the page's own script runs, in the top frame
// only. invoke posts the bridge key followed by {command, args} as JSON text
// to the program, whose answer is the JSON text {"value": ...} or
// {"error": "text"}; listen answers with a promise of an unsubscribe function
// once the handler is registered. The program hands events over through
// __deliver. defaults is the default settings record, a new copy at each
// read, so that a page that changes its copy never changes the next one.
//
// The web view exposes the message channel to every frame, and a message
// does not say which frame sent it: the key, drawn afresh by each start of
// the program and kept in this script's closure, is what tells the bridge of
// the top frame from a frame that posts on its own.
constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  const key = '@BRIDGE_KEY@';
  const channel = window.webkit.messageHandlers.trovana;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const listeners = new Map();
  let nextId = 1;
  const text = (error) =>
    typeof error === 'string' ? error : String(error && error.message !== undefined ? error.message : error);

  function invoke(command, args) {
    let message;
    try {
      message = stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(text(error));
    }
    return post(key + message).then(
      (answer) => {
        const reply = parse(answer);
        if (Object.prototype.hasOwnProperty.call(reply, 'error')) throw reply.error;
        return reply.value;
      },
      (error) => {
        throw text(error);
      });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen: the handler is not a function');
    const name = String(event);
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(() => {
      const handlers = listeners.get(name);
      if (handlers) handlers.delete(id);
    });
  }

  function deliver(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const [id, handler] of [...handlers]) {
      try {
        handler({ event, id, payload });
      } catch (error) {
        console.error(`${event}:`, error);
      }
    }
  }

  // alert and confirm are the desktop's own message box, in the page's
  // language, answered asynchronously: confirm with a promise of true (OK)
  // or false, alert with a promise settled once the box is closed. The page
  // goes on running meanwhile (events keep arriving).
  const boxChannel = window.webkit.messageHandlers.trovanaMessageBox;
  const postBox = boxChannel.postMessage.bind(boxChannel);
  function messageBox(kind, message, accept) {
    const request = stringify({
      kind,
      message: message === undefined ? '' : String(message),
      lang: String(document.documentElement.lang || ''),
      accept: accept === undefined ? '' : String(accept),
    });
    return postBox(key + request).then((answer) => answer === true, () => false);
  }
  // A second argument names the action that OK stands for ("Move…").
  window.confirm = (message, accept) => messageBox('confirm', message, accept);
  window.alert = (message) => messageBox('alert', message).then(() => undefined);

  const defaults = @DEFAULTS@;
  // The window's title bar (the desktop's own) names the program.
  const bridge = { invoke, listen, version: '@VERSION@', windowTitled: true };
  Object.defineProperty(bridge, 'defaults', { get: () => parse(stringify(defaults)), enumerable: true });
  Object.defineProperty(bridge, '__deliver', { value: deliver });
  Object.defineProperty(window, 'trovana', { value: Object.freeze(bridge), enumerable: true });
})();
)JS";

struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Ref = std::unique_ptr<T, GObjectDeleter>;

bool is_page_uri(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with(kPageOrigin);
}

// 128 bits from the kernel's random source, as 32 hexadecimal digits.
std::string new_bridge_key() {
  unsigned char bytes[kBridgeKeyLength / 2];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) g_error("cannot draw the bridge key: %s", std::strerror(errno));
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key;
  for (const unsigned char byte : bytes) {
    key += kDigits[byte >> 4];
    key += kDigits[byte & 0xF];
  }
  return key;
}

// Whether the message starts with the key; takes the same time whatever the
// message holds.
bool starts_with_key(std::string_view message, std::string_view key) {
  if (key.size() != kBridgeKeyLength || message.size() < key.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < key.size(); ++i)
    difference |= static_cast<unsigned char>(message[i] ^ key[i]);
  return difference == 0;
}

const char* content_type_of(std::string_view path) {
  const auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

void finish_not_found(WebKitURISchemeRequest* request, const char* uri) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: not found", uri);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Makes the card view's thumbnails on a small pool of threads (from the disk
// cache when it has them) and answers the page's requests on the main loop.
// Only the files of the last survey's groups are served, by their place in
// it: the page names no path.
class ThumbnailServer {
 public:
  explicit ThumbnailServer(const Commands& commands)
      : commands_(commands), cache_(ThumbnailCache::for_user()) {
    pool_ = g_thread_pool_new_full(make, this, drop, kThumbnailThreads, FALSE, nullptr);
  }
  ~ThumbnailServer() {
    // The requests still queued are dropped with the view.
    g_thread_pool_free(pool_, TRUE, TRUE);
  }

  void serve(WebKitURISchemeRequest* request, std::string_view rest) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const std::optional<ThumbnailRequest> asked = parse_thumbnail_request(rest);
    std::vector<std::string> files;
    if (asked) files = commands_.surveys().thumbnail_files(asked->survey, asked->group);
    if (files.empty()) return finish_not_found(request, uri);
    g_thread_pool_push(pool_,
                       new Job{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), std::move(files),
                               asked->size, Error("not made yet")},
                       nullptr);
  }

 private:
  struct Job {
    WebKitURISchemeRequest* request;
    std::vector<std::string> files;  // cheapest first
    int size;
    Result<Thumbnail> thumbnail;
  };

  // A request still queued when the view goes: dropped unanswered.
  static void drop(gpointer data) {
    std::unique_ptr<Job> job(static_cast<Job*>(data));
    g_object_unref(job->request);
  }

  static void make(gpointer data, gpointer self) {
    auto* job = static_cast<Job*>(data);
    job->thumbnail = static_cast<ThumbnailServer*>(self)->cache_.get_first(job->files, job->size);
    g_idle_add_full(G_PRIORITY_DEFAULT, answer, job, nullptr);
  }

  // A file without a preview answers "not found": the page draws its tile
  // as a placeholder.
  static gboolean answer(gpointer data) {
    std::unique_ptr<Job> job(static_cast<Job*>(data));
    Ref<WebKitURISchemeRequest> request(job->request);
    if (!job->thumbnail.has_value()) {
      finish_not_found(request.get(), webkit_uri_scheme_request_get_uri(request.get()));
      return G_SOURCE_REMOVE;
    }
    auto* jpeg = new std::string(std::move(job->thumbnail.value().jpeg));
    const gsize size = jpeg->size();
    GBytes* bytes = g_bytes_new_with_free_func(
        jpeg->data(), size, [](gpointer owned) { delete static_cast<std::string*>(owned); }, jpeg);
    Ref<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    Ref<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_content_type(response.get(), "image/jpeg");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "image/jpeg");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "max-age=3600");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request.get(), response.get());
    return G_SOURCE_REMOVE;
  }

  const Commands& commands_;
  ThumbnailCache cache_;
  GThreadPool* pool_ = nullptr;
};

// Serves the embedded files: trovana://app/PATH is the resource
// /org/trovana/app/ui/PATH. Nothing is read from disk.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri != nullptr && std::string_view(uri).starts_with(kThumbOrigin)) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto* server =
        view == nullptr
            ? nullptr
            : static_cast<ThumbnailServer*>(g_object_get_data(G_OBJECT(view), kThumbnailsData));
    if (server == nullptr) return finish_not_found(request, uri);
    return server->serve(request, std::string_view(uri).substr(kThumbOrigin.size()));
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (!is_page_uri(uri) || path.find("..") != std::string::npos) path.clear();
  if (path == "/") path = "/index.html";
  GBytes* bytes = nullptr;
  if (!path.empty()) {
    bytes = g_resources_lookup_data((kResourceRoot + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                    nullptr);
  }
  if (bytes == nullptr) return finish_not_found(request, uri);
  const gsize size = g_bytes_get_size(bytes);
  Ref<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  Ref<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  const char* content_type = content_type_of(path);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  // With headers of its own, the response takes its type from them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Starts the user's browser on an outside link the user clicked; argument
// vector, no shell.
void open_outside(const char* uri) {
  const std::string_view text(uri);
  if (!text.starts_with("https://") && !text.starts_with("http://")) return;
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(uri), nullptr};
  g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
}

// The view shows the embedded page and nothing else: any other navigation or
// new window is refused, and a link the user clicked opens in the browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (!is_page_uri(uri) && webkit_navigation_action_is_user_gesture(action)) open_outside(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_view_close(WebKitWebView* view, gpointer) {
  gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  return TRUE;
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer view) {
  return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "trovana");
  unsigned major = 0;
  unsigned minor = 0;
  unsigned micro = 0;
  std::sscanf(std::string(version()).c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), view);
}

// The text of a message from the page, without the key: only when the view
// shows the embedded page and the message comes from the bridge of its top
// frame (it starts with the key).
std::optional<std::string> page_message(WebKitWebView* view, JSCValue* value) {
  if (!jsc_value_is_string(value)) return std::nullopt;
  char* message = jsc_value_to_string(value);
  std::string text = message;
  g_free(message);
  const auto* key = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kBridgeKeyData));
  if (!is_page_uri(webkit_web_view_get_uri(view)) || key == nullptr || !starts_with_key(text, key))
    return std::nullopt;
  text.erase(0, kBridgeKeyLength);
  return text;
}

void refuse(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCValue* answer =
      jsc_value_new_string(jsc_value_get_context(value), R"({"error":"not allowed"})");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
}

// One bridge message; the answer is the reply's JSON text, sent when the
// command responds (later for the commands that wait on the desktop).
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* target = static_cast<std::pair<Commands*, WebKitWebView*>*>(data);
  Commands& commands = *target->first;
  std::optional<std::string> text = page_message(target->second, value);
  if (!text) {
    refuse(value, reply);
    return TRUE;
  }
  JSCContext* context = jsc_value_get_context(value);
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  commands.invoke_message(*text, [reply, context](Reply answer) {
    JSCValue* encoded = jsc_value_new_string(context, encode_reply(answer).c_str());
    webkit_script_message_reply_return_value(reply, encoded);
    g_object_unref(encoded);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
  return TRUE;
}

// The buttons of the message box in the page's language (French unless the
// page is English, as the page itself falls back on French).
struct ButtonTexts {
  const char* ok;
  const char* cancel;
};

ButtonTexts button_texts(std::string_view lang) {
  if (lang == "en") return {"_OK", "_Cancel"};
  return {"_OK", "_Annuler"};
}

struct MessageBoxTarget {
  MainWindow window;
  std::optional<MessageBoxAnswer> answer;
};

// One open message box and the page's promise waiting for it.
struct OpenMessageBox {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::optional<MessageBoxAnswer> test_answer;
  bool answered = false;

  void answer(bool ok) {
    if (answered) return;
    answered = true;
    JSCValue* value = jsc_value_new_boolean(context, ok);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
  ~OpenMessageBox() {
    answer(false);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

void on_message_box_response(GtkDialog* dialog, gint response, gpointer data) {
  static_cast<OpenMessageBox*>(data)->answer(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Closing the box any other way (the window going away with it) answers
// Cancel.
void on_message_box_destroyed(GtkWidget* dialog, gpointer data) {
  g_object_set_data(G_OBJECT(dialog), "trovana-box", nullptr);
  delete static_cast<OpenMessageBox*>(data);
}

// The test seam: the box, now on screen, is answered after the time asked.
gboolean answer_for_test(gpointer data) {
  auto* dialog = static_cast<GtkWidget*>(data);
  // Still open: the box forgets itself when the dialog is destroyed.
  auto* box = static_cast<OpenMessageBox*>(g_object_get_data(G_OBJECT(dialog), "trovana-box"));
  if (box != nullptr && !box->answered) {
    switch (box->test_answer->button) {
      case MessageBoxAnswer::Button::ok:
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        break;
      case MessageBoxAnswer::Button::cancel:
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        break;
      case MessageBoxAnswer::Button::default_button:
        gtk_window_activate_default(GTK_WINDOW(dialog));
        break;
    }
  }
  g_object_unref(dialog);
  return G_SOURCE_REMOVE;
}

void on_message_box_mapped(GtkWidget* dialog, gpointer data) {
  auto* box = static_cast<OpenMessageBox*>(data);
  g_signal_handlers_disconnect_by_func(dialog, reinterpret_cast<gpointer>(on_message_box_mapped),
                                       data);
  g_timeout_add(box->test_answer->shown_ms, answer_for_test, g_object_ref(dialog));
}

// The page's alert or confirm: {"kind": "alert"|"confirm", "message": text,
// "lang": the page's language}, shown in a modal message box over the window.
// The answer is true exactly when OK was chosen.
gboolean on_message_box_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer data) {
  auto* target = static_cast<MessageBoxTarget*>(data);
  std::optional<std::string> text = page_message(target->window.view, value);
  const nlohmann::json request =
      text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  const auto field = [&](const char* name) -> std::string {
    const auto found = request.is_object() ? request.find(name) : request.end();
    return request.is_object() && found != request.end() && found->is_string()
               ? found->get<std::string>()
               : std::string();
  };
  const std::string kind = field("kind");
  if (kind != "alert" && kind != "confirm") {
    refuse(value, reply);
    return TRUE;
  }
  const bool confirm = kind == "confirm";
  const ButtonTexts buttons = button_texts(field("lang"));

  GtkWidget* dialog = gtk_message_dialog_new(
      target->window.window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
      field("message").c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kTitle);
  GtkWidget* focused = nullptr;
  if (confirm) {
    // Cancel is the answer of Enter and Escape alike: nothing is deleted
    // unless OK is chosen.
    focused = gtk_dialog_add_button(GTK_DIALOG(dialog), buttons.cancel, GTK_RESPONSE_CANCEL);
    const std::string accept = field("accept");
    gtk_dialog_add_button(GTK_DIALOG(dialog), accept.empty() ? buttons.ok : accept.c_str(),
                          GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  } else {
    focused = gtk_dialog_add_button(GTK_DIALOG(dialog), buttons.ok, GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  }
  gtk_widget_grab_focus(focused);

  JSCContext* context = jsc_value_get_context(value);
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  auto* box = new OpenMessageBox{reply, context, target->answer};
  g_object_set_data(G_OBJECT(dialog), "trovana-box", box);
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_box_response), box);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_message_box_destroyed), box);
  if (target->answer) g_signal_connect(dialog, "map", G_CALLBACK(on_message_box_mapped), box);
  gtk_window_present(GTK_WINDOW(dialog));
  return TRUE;
}

// Holds the view while it exists; the events of the import threads are
// handed to the main loop and delivered there.
class PageEvents final : public JsonEventSink, public std::enable_shared_from_this<PageEvents> {
 public:
  explicit PageEvents(WebKitWebView* view) : view_(view) {
    g_object_weak_ref(G_OBJECT(view), on_view_gone, this);
  }
  ~PageEvents() override {
    if (view_ != nullptr) g_object_weak_unref(G_OBJECT(view_), on_view_gone, this);
  }

  void send(std::string_view event, const nlohmann::ordered_json& payload) override {
    auto* delivery = new Delivery{shared_from_this(), event_script(event, payload)};
    g_idle_add_full(G_PRIORITY_DEFAULT, deliver, delivery, nullptr);
  }

 private:
  struct Delivery {
    std::shared_ptr<PageEvents> events;
    std::string script;
  };

  static gboolean deliver(gpointer data) {
    TROVANA_ASSERT_MAIN_THREAD();
    std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
    WebKitWebView* view = delivery->events->view_;
    if (view != nullptr) {
      webkit_web_view_evaluate_javascript(view, delivery->script.data(),
                                          static_cast<gssize>(delivery->script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
    return G_SOURCE_REMOVE;
  }

  static void on_view_gone(gpointer data, GObject*) {
    static_cast<PageEvents*>(data)->view_ = nullptr;
  }

  // Read and cleared on the main thread only.
  WebKitWebView* view_;
};

}  // namespace

MainWindow create_main_window(GtkApplication* app, Automation automation) {
  TROVANA_ASSERT_MAIN_THREAD();
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), on_scheme_request,
                                         nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kScheme).c_str());
  if (automation == Automation::on) webkit_web_context_set_automation_allowed(context, TRUE);
  // One page, served by the program itself, never navigated away from: no
  // memory or disk cache of pages and resources beyond what it shows (a
  // thumbnail asked again comes from the program's own disk cache).
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const std::string key = new_bridge_key();
  std::string script = kBridgeScript;
  script.replace(script.find(kKeyPlaceholder), kKeyPlaceholder.size(), key);
  // The version is the build's own text (digits and dots).
  script.replace(script.find(kVersionPlaceholder), kVersionPlaceholder.size(), version());
  // The default record holds no path and only ASCII text: its JSON is also a
  // script expression.
  script.replace(script.find(kDefaultsPlaceholder), kDefaultsPlaceholder.size(),
                 config_to_json(Config{}).value().dump(-1, ' ', true));
  Ref<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  WebKitUserScript* bridge =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager.get(), bridge);
  webkit_user_script_unref(bridge);

  // Under automation the page's console goes to the test's log. The page is
  // drawn without the GPU compositor: for a page of flat boxes and small
  // pictures it is as quick to draw, and it keeps the GL stack (and with
  // Mesa's software renderer, LLVM) out of the web process, which halves
  // its memory and spares the frames it cost.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "enable-write-console-messages-to-stdout", automation == Automation::on, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager.get(),
      "settings", settings, "is-controlled-by-automation", automation == Automation::on, nullptr));
  g_object_unref(settings);
  g_object_set_data_full(G_OBJECT(view), kBridgeKeyData, g_strdup(key.c_str()), g_free);
  webkit_web_view_set_background_color(view, &kBackground);

  // The page is always dark: the window's own dialogs (message boxes, the
  // folder picker) are drawn dark too rather than as light boxes over it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  GtkWidget* window = gtk_application_window_new(app);
  Ref<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), kBackgroundCss, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), 760, 680);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  // The view's size request is the smallest the window's inside can become.
  gtk_widget_set_size_request(GTK_WIDGET(view), 640, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
  if (automation == Automation::on)
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
  return {GTK_WINDOW(window), view};
}

std::shared_ptr<JsonEventSink> make_page_events(WebKitWebView* view) {
  return std::make_shared<PageEvents>(view);
}

std::optional<MessageBoxAnswer> parse_message_box_answer(std::string_view text) {
  MessageBoxAnswer answer;
  const std::size_t at = text.find('@');
  const std::string_view button = text.substr(0, at);
  if (button == "ok")
    answer.button = MessageBoxAnswer::Button::ok;
  else if (button == "default")
    answer.button = MessageBoxAnswer::Button::default_button;
  else if (button != "cancel")
    return std::nullopt;
  if (at == std::string_view::npos) return answer;
  const std::string_view digits = text.substr(at + 1);
  if (digits.empty() || digits.size() > 6) return std::nullopt;
  for (const char digit : digits) {
    if (digit < '0' || digit > '9') return std::nullopt;
    answer.shown_ms = answer.shown_ms * 10 + static_cast<unsigned>(digit - '0');
  }
  return answer;
}

void show_page(MainWindow window, Commands& commands, std::optional<MessageBoxAnswer> answer) {
  TROVANA_ASSERT_MAIN_THREAD();
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(window.view);
  auto* target = new std::pair<Commands*, WebKitWebView*>(&commands, window.view);
  g_signal_connect_data(
      manager, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
      G_CALLBACK(on_bridge_message), target,
      [](gpointer data, GClosure*) {
        delete static_cast<std::pair<Commands*, WebKitWebView*>*>(data);
      },
      G_CONNECT_DEFAULT);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName,
                                                                         nullptr);
  g_signal_connect_data(
      manager,
      (std::string("script-message-with-reply-received::") + kMessageBoxHandlerName).c_str(),
      G_CALLBACK(on_message_box_message), new MessageBoxTarget{window, answer},
      [](gpointer data, GClosure*) { delete static_cast<MessageBoxTarget*>(data); },
      G_CONNECT_DEFAULT);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      manager, kMessageBoxHandlerName, nullptr);
  g_object_set_data_full(G_OBJECT(window.view), kThumbnailsData, new ThumbnailServer(commands),
                         [](gpointer data) { delete static_cast<ThumbnailServer*>(data); });
  webkit_web_view_load_uri(window.view, kPageUri);
  gtk_widget_show_all(GTK_WIDGET(window.window));
}

}  // namespace trovana
