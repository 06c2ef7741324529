#include "webview.h"

#include <libsoup/soup.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace trovana {
namespace {

constexpr std::string_view kScheme = "trovana";
constexpr std::string_view kPageOrigin = "trovana://app/";
constexpr const char* kResourceRoot = "/org/trovana/app/ui";
constexpr const char* kHandlerName = "trovana";
// The view's data holding the bridge key (below).
constexpr const char* kBridgeKeyData = "trovana-bridge-key";
// Stands in the bridge script for the key.
constexpr std::string_view kKeyPlaceholder = "@BRIDGE_KEY@";
constexpr std::size_t kBridgeKeyLength = 32;

// Sent with every file besides the page's own meta tag: nothing but the
// page's own files, no inline script, and no frame (the page has none, and a
// frame must not show the program's files either: WebKit does not apply
// frame-ancestors to a custom scheme).
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; object-src 'none'; "
    "frame-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Defines window.trovana before the page's own script runs, in the top frame
// only. invoke posts the bridge key followed by {command, args} as JSON text
// to the program, whose answer is the JSON text {"value": ...} or
// {"error": "text"}; listen answers with a promise of an unsubscribe function
// once the handler is registered. The program hands events over through
// __deliver.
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

  // confirm answers with a promise of true (OK) or false; the dialog itself
  // stays the web view's own, which WebDriver can answer.
  const nativeConfirm = window.confirm.bind(window);
  window.confirm = (message) => Promise.resolve(nativeConfirm(message) === true);

  const bridge = { invoke, listen };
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

// Serves the embedded files: trovana://app/PATH is the resource
// /org/trovana/app/ui/PATH. Nothing is read from disk.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (!is_page_uri(uri) || path.find("..") != std::string::npos) path.clear();
  if (path == "/") path = "/index.html";
  GBytes* bytes = nullptr;
  if (!path.empty()) {
    bytes = g_resources_lookup_data((kResourceRoot + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                    nullptr);
  }
  if (bytes == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: not found", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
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
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), view);
}

// One bridge message: the view must show the embedded page and the message
// must come from the bridge of its top frame (it starts with the key); the
// answer is the reply's JSON text, sent when the command responds (later for
// the commands that wait on the desktop).
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* target = static_cast<std::pair<Commands*, WebKitWebView*>*>(data);
  Commands& commands = *target->first;
  WebKitWebView* view = target->second;
  JSCContext* context = jsc_value_get_context(value);
  const bool is_text = jsc_value_is_string(value);
  std::string text;
  if (is_text) {
    char* message = jsc_value_to_string(value);
    text = message;
    g_free(message);
  }
  const auto* key = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kBridgeKeyData));
  if (!is_page_uri(webkit_web_view_get_uri(view)) || !is_text || key == nullptr ||
      !starts_with_key(text, key)) {
    JSCValue* answer = jsc_value_new_string(context, R"({"error":"not allowed"})");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  }
  text.erase(0, kBridgeKeyLength);
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  commands.invoke_message(text, [reply, context](Reply answer) {
    JSCValue* encoded = jsc_value_new_string(context, encode_reply(answer).c_str());
    webkit_script_message_reply_return_value(reply, encoded);
    g_object_unref(encoded);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
  return TRUE;
}

// Holds the view while it exists; the events of the import threads are
// handed to the main loop and delivered there.
class PageEvents final : public EventSink, public std::enable_shared_from_this<PageEvents> {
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
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), on_scheme_request,
                                         nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kScheme).c_str());
  if (automation == Automation::on) webkit_web_context_set_automation_allowed(context, TRUE);

  const std::string key = new_bridge_key();
  std::string script = kBridgeScript;
  script.replace(script.find(kKeyPlaceholder), kKeyPlaceholder.size(), key);
  Ref<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  WebKitUserScript* bridge =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager.get(), bridge);
  webkit_user_script_unref(bridge);

  // Under automation the page's console goes to the test's log.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "enable-write-console-messages-to-stdout", automation == Automation::on, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager.get(),
      "settings", settings, "is-controlled-by-automation", automation == Automation::on, nullptr));
  g_object_unref(settings);
  g_object_set_data_full(G_OBJECT(view), kBridgeKeyData, g_strdup(key.c_str()), g_free);
  // The page's own background, so that no white flashes before it is drawn.
  const GdkRGBA background = {0x12 / 255.0, 0x14 / 255.0, 0x17 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);

  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Trovana");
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

std::shared_ptr<EventSink> make_page_events(WebKitWebView* view) {
  return std::make_shared<PageEvents>(view);
}

void show_page(MainWindow window, Commands& commands) {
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
  webkit_web_view_load_uri(window.view, kPageUri);
  gtk_widget_show_all(GTK_WIDGET(window.window));
}

}  // namespace trovana
