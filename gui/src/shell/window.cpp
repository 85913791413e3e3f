// The GTK 3 window with a WebKitGTK view. The page is served from the custom scheme
// brisklot://app/ out of the embedded assets, with the content security policy as a response
// header. The shell injects window.host before the page's scripts: invoke posts
// {cmd, args} as JSON text to a script-message handler and gets a JSON envelope back; listen
// registers a handler that the host calls through a page function. Commands run on worker
// threads; replies come back to the GTK main thread through the main context's idle queue.
// Events wait in an outgoing queue (event_queue.hpp) and go to the page one at a time, the next
// once the page has run the handlers of the one before: a page slower than the quotes then sees
// the newest state rather than a growing backlog. Only the embedded page may call commands or
// hear events, and navigation away from it is refused.
#include "window.hpp"

#include "assets.hpp"
#include "event_queue.hpp"
#include "host/commands.hpp"
#include "host/version.hpp"
#include "state_delta.hpp"
#include "util/debug_log.hpp"

#include <atomic>
#include <cstdlib>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <memory>
#include <mutex>
#include <openssl/rand.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>
#include <webkit2/webkit2.h>

namespace brisklot {

namespace {

constexpr const char* kScheme = "brisklot";
constexpr const char* kOrigin = "brisklot://app/";
constexpr const char* kStartPage = "brisklot://app/index.html";
constexpr const char* kCsp = "default-src 'self'; style-src 'self' 'unsafe-inline';";
constexpr const char* kHandler = "brisklotHost";

// The page-facing bridge: window.host.invoke(cmd, args) and window.host.listen(event, handler),
// plus the function the host calls to deliver an event. It is injected into the main frame of
// the embedded page only, and every request carries the window's token, kept inside this
// closure: WebKit exposes the message handler to every frame and does not say which frame
// posted, so a request without the token came from elsewhere (a frame inside the page) and is
// refused. @TOKEN@ is replaced by the token at start.
constexpr const char* kBridgeScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.brisklotHost;
  const token = '@TOKEN@';
  const post = (text) => handler.postMessage(text);
  const listeners = new Map();
  let next = 1;
  const dispatch = (event, payload) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of Array.from(handlers.values())) {
      try { handler({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  const deliver = (event, payloadText) => {
    if (!listeners.has(event)) return;
    let payload;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    dispatch(event, payload);
  };
  // The window hands the page its next event only once this call settles, and a state settles
  // after the frame that draws it: states that arrive in between replace one another while they
  // wait (the newest wins) instead of being parsed one after another, faster than the page can
  // draw. A hidden page draws no frames; the timer stands in.
  const drawn = () => new Promise((resolve) => {
    const timer = setTimeout(() => resolve(true), 100);
    requestAnimationFrame(() => {
      clearTimeout(timer);
      resolve(true);
    });
  });
  // A state-update as the names of its members in order (a JSON array) and the members that
  // changed since the last one (a JSON object); the others are the values held from before.
  // False when a member cannot be had: the window then sends every member.
  let held = new Map();
  const deliverState = (namesText, changedText) => {
    let names, changed;
    try {
      names = JSON.parse(namesText);
      changed = JSON.parse(changedText);
    } catch (e) {
      held = new Map();
      return false;
    }
    const next = new Map();
    const state = {};
    for (const name of names) {
      let value;
      if (Object.prototype.hasOwnProperty.call(changed, name)) value = changed[name];
      else if (held.has(name)) value = held.get(name);
      else {
        held = new Map();
        return false;
      }
      next.set(name, value);
      state[name] = value;
    }
    held = next;
    dispatch('state-update', { state });
    return drawn();
  };
  const host = Object.freeze({
    invoke(cmd, args) {
      let text;
      try { text = JSON.stringify({ token, cmd, args: args === undefined ? {} : args }); }
      catch (e) { return Promise.reject(String(e)); }
      return post(text).then((reply) => {
        const r = JSON.parse(reply);
        if (r.ok) return r.result;
        throw r.error;
      });
    },
    listen(event, handler) {
      const id = next++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return Promise.resolve(() => {
        const handlers = listeners.get(event);
        if (handlers) handlers.delete(id);
      });
    },
  });
  Object.defineProperty(window, 'host', { value: host, writable: false, configurable: false });
  Object.defineProperty(window, '__brisklotDeliver',
                        { value: deliver, writable: false, configurable: false });
  Object.defineProperty(window, '__brisklotDeliverState',
                        { value: deliverState, writable: false, configurable: false });
})();)JS";

// A fresh random token per window: 32 hexadecimal digits from OpenSSL's generator; empty (and
// then every command is refused) if it has none to give.
std::string bridge_token() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        log("[shell] no random bytes for the bridge token: every command will be refused");
        return {};
    }
    std::string token;
    for (unsigned char byte : bytes)
        token += fmt::format("{:02x}", byte);
    return token;
}

std::string bridge_script(const std::string& token) {
    std::string script = kBridgeScript;
    script.replace(script.find("@TOKEN@"), 7, token);
    return script;
}

bool is_app_uri(const char* uri) {
    return uri != nullptr && g_str_has_prefix(uri, kOrigin);
}

template <class T>
struct GObjectDeleter {
    void operator()(T* object) const {
        if (object)
            g_object_unref(object);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

class Window;

// Test hooks, read once at start, and only by test and benchmark builds (the program a trader
// runs has none): BRISKLOT_SCREENSHOT=<png> saves a snapshot of the page once it has asked for
// the state (or after a few seconds) and ends the process; BRISKLOT_TEST_FOREIGN_PAGE=1 loads a
// page from another origin in place of the embedded one; BRISKLOT_TEST_PROBE=<script file> runs
// that script in the embedded page after the page's own and writes each text it posts to
// window.webkit.messageHandlers.brisklotProbe to standard error as a "[probe] " line; the
// snapshot is then taken on SIGUSR1 instead.
struct TestHooks {
    std::string screenshot;
    bool foreign_page = false;
    std::string probe; // the script's text
};

class Window : public EventSink {
public:
    Window(std::optional<Config> config, std::vector<std::string> warnings, TestHooks hooks)
        : m_state(std::move(config), std::move(warnings)), m_host(m_state, *this, m_blocking),
          m_hooks(std::move(hooks)) {}

    void build(GtkApplication* app);

    // Any thread: queued for the page; the main thread starts delivering unless it already is.
    void emit(std::string_view event, std::string payload_json) override {
        bool start = false;
        {
            std::lock_guard lock(m_outgoing_mutex);
            m_outgoing.push_event(event, std::move(payload_json));
            start = !m_delivering;
            m_delivering = true;
        }
        if (start)
            g_idle_add_full(G_PRIORITY_DEFAULT, start_delivery, this, nullptr);
    }

private:
    struct ReplyJob {
        Window* window;
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        std::string envelope;
    };

    static gboolean start_delivery(gpointer data);
    static void event_delivered(GObject* source, GAsyncResult* result, gpointer data);
    void deliver_next();
    void call_page(const char* body, GVariant* arguments);
    void deliver_state(const StateDelta::Delta& delta);
    static gboolean deliver_reply(gpointer data);
    static void serve_asset(WebKitURISchemeRequest* request, gpointer data);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    // The close box: the window goes at once, the journal is drained on a worker (the trader never
    // waits on a frozen window), then the process ends.
    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
        Window& self = *static_cast<Window*>(data);
        gtk_widget_hide(widget);
        auto started = self.m_blocking.spawn([&self] {
            self.m_host.drain_journal();
            _exit(0);
        });
        if (!started)
            _exit(0);
        return TRUE; // kept, hidden, until the drain ends
    }
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static gboolean poll_screenshot(gpointer data);
    void add_probe(WebKitUserContentManager* content);
    static void snapshot_ready(GObject* source, GAsyncResult* result, gpointer data);

    void reply(WebKitScriptMessageReply* reply, JSCContext* context, std::string envelope) {
        auto* job = new ReplyJob{this, reply, context, std::move(envelope)};
        g_idle_add_full(G_PRIORITY_DEFAULT, deliver_reply, job, nullptr);
    }
    void set_icons();

    HostState m_state;
    BlockingPool m_blocking;
    BlockingPool m_commands;
    Host m_host;
    TestHooks m_hooks;
    const std::string m_token = bridge_token();
    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    bool m_loaded = false;
    int m_polls = 0;
    std::atomic<bool> m_get_state_called{false};
    std::mutex m_outgoing_mutex;
    OutgoingQueue m_outgoing;
    bool m_delivering = false; // an event is with the page, or one is about to be handed over
    // Main thread only: what the page holds of the state, and what the call with it carries.
    StateDelta m_page_state;
    enum class InFlight { Event, StateDelta, WholeState } m_in_flight = InFlight::Event;
};

std::string envelope(const CommandReply& reply) {
    if (reply)
        return "{\"ok\":true,\"result\":" + reply.value() + "}";
    return "{\"ok\":false,\"error\":" +
           Json(reply.error()).dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
}

gboolean Window::start_delivery(gpointer data) {
    static_cast<Window*>(data)->deliver_next();
    return G_SOURCE_REMOVE;
}

void Window::event_delivered(GObject* source, GAsyncResult* result, gpointer data) {
    Window& self = *static_cast<Window*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    const bool refused = value && jsc_value_is_boolean(value) && !jsc_value_to_boolean(value);
    if (value)
        g_object_unref(value);
    if (error) {
        debug("[shell] event delivery failed: {}", error->message);
        g_error_free(error);
    }
    const InFlight was = std::exchange(self.m_in_flight, InFlight::Event);
    if (was != InFlight::Event && (error || refused)) {
        // The page no longer holds what the delta was made against (it was loaded again): hand it
        // the same state whole, once.
        if (was == InFlight::StateDelta && self.m_view && !error) {
            debug("[shell] the page lacked part of the state; sending all of it");
            self.deliver_state(self.m_page_state.everything());
            self.m_in_flight = InFlight::WholeState;
            return;
        }
        self.m_page_state.forget();
    }
    self.deliver_next();
}

void Window::call_page(const char* body, GVariant* arguments) {
    // Held by us across the call: left floating, the arguments (the whole state, on every
    // delivery) were never freed.
    g_variant_ref_sink(arguments);
    webkit_web_view_call_async_javascript_function(m_view, body, -1, arguments, nullptr, nullptr,
                                                   nullptr, event_delivered, this);
    g_variant_unref(arguments);
}

// The names as a JSON array and the changed members as a JSON object, both as text: the page
// parses only what changed. The names are still escaped as the host wrote them.
void Window::deliver_state(const StateDelta::Delta& delta) {
    std::string names = "[";
    for (const auto& name : delta.names) {
        names += names.size() > 1 ? ",\"" : "\"";
        names += name;
        names += '"';
    }
    names += ']';
    std::string changed = "{";
    for (const auto& [name, text] : delta.changed) {
        changed += changed.size() > 1 ? ",\"" : "\"";
        changed += name;
        changed += "\":";
        changed += text;
    }
    changed += '}';
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "names", "s", names.c_str());
    g_variant_dict_insert(&args, "changed", "s", changed.c_str());
    m_in_flight = InFlight::StateDelta;
    call_page("return window.__brisklotDeliverState ? "
              "window.__brisklotDeliverState(names, changed) : false;",
              g_variant_dict_end(&args));
}

// Main thread: hands the oldest waiting event to the page. The call completes once the page's
// handlers have run, and only then does the next event go (event_delivered).
void Window::deliver_next() {
    for (;;) {
        std::optional<OutgoingQueue::Item> item;
        {
            std::lock_guard lock(m_outgoing_mutex);
            item = m_outgoing.pop();
            if (!item) {
                m_delivering = false;
                return;
            }
        }
        // The state goes to the embedded page only.
        if (!m_view || !is_app_uri(webkit_web_view_get_uri(m_view)))
            continue;
        if (item->event == kStateUpdateEvent) {
            if (auto delta = m_page_state.next(item->text)) {
                deliver_state(*delta);
                return;
            }
        }
        GVariantDict args;
        g_variant_dict_init(&args, nullptr);
        g_variant_dict_insert(&args, "event", "s", item->event.c_str());
        g_variant_dict_insert(&args, "payload", "s", item->text.c_str());
        call_page("if (window.__brisklotDeliver) window.__brisklotDeliver(event, payload);",
                  g_variant_dict_end(&args));
        return;
    }
}

gboolean Window::deliver_reply(gpointer data) {
    std::unique_ptr<ReplyJob> job(static_cast<ReplyJob*>(data));
    GObjectPtr<JSCValue> value(jsc_value_new_string(job->context, job->envelope.c_str()));
    webkit_script_message_reply_return_value(job->reply, value.get());
    webkit_script_message_reply_unref(job->reply);
    g_object_unref(job->context);
    return G_SOURCE_REMOVE;
}

void Window::serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const EmbeddedAsset* asset = nullptr;
    if (is_app_uri(uri)) {
        std::string_view name(uri + std::string_view(kOrigin).size());
        name = name.substr(0, name.find_first_of("?#"));
        if (name.empty())
            name = "index.html";
        if (!name.starts_with("icons/"))
            asset = find_asset(name);
    }
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
        asset->data, static_cast<gssize>(asset->size), nullptr));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->size)));
    webkit_uri_scheme_response_set_content_type(response.get(), asset->mime);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kCsp);
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean Window::on_message(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer data) {
    Window& self = *static_cast<Window*>(data);
    const char* page = webkit_web_view_get_uri(self.m_view);
    JSCContext* context = jsc_value_get_context(message);
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);

    std::string text;
    if (jsc_value_is_string(message)) {
        char* raw = jsc_value_to_string(message);
        text = raw ? raw : "";
        g_free(raw);
    }
    auto request = parse_json(text);
    std::string name;
    Json args;
    bool from_bridge = false;
    if (request && request->is_object() && request->contains("cmd") &&
        (*request)["cmd"].is_string()) {
        name = (*request)["cmd"].get<std::string>();
        args = request->value("args", Json());
        auto token = request->find("token");
        from_bridge = !self.m_token.empty() && token != request->end() && token->is_string() &&
                      token->get<std::string>() == self.m_token;
    }
    if (!is_app_uri(page)) {
        log("[shell] refused command {} from {}", name.empty() ? "?" : name, page ? page : "?");
        self.reply(reply, context,
                   envelope(Err(std::string("commands are served only to the embedded page"))));
        return TRUE;
    }
    if (!from_bridge) {
        log("[shell] refused command {} from outside the main frame of {}",
            name.empty() ? "?" : name, page);
        self.reply(reply, context,
                   envelope(Err(std::string(
                       "commands are served only to the main frame of the embedded page"))));
        return TRUE;
    }
    if (name.empty()) {
        self.reply(reply, context,
                   envelope(Err(std::string("invalid request: expected {\"cmd\", \"args\"}"))));
        return TRUE;
    }
    debug("[shell] command {}", name);
    if (name == "get_state")
        self.m_get_state_called = true;

    const std::uint64_t arrival = self.m_host.arrive();
    auto started =
        self.m_commands.spawn([&self, reply, context, name, arrival, args = std::move(args)] {
            CommandContext ctx{self.m_host,
                               [&self] {
                                   g_idle_add(
                                       [](gpointer w) -> gboolean {
                                           gtk_window_close(static_cast<Window*>(w)->m_window);
                                           return G_SOURCE_REMOVE;
                                       },
                                       &self);
                                   return Status<>(ok_unit());
                               },
                               arrival};
            self.reply(reply, context, envelope(dispatch_command(ctx, name, args)));
        });
    if (!started)
        self.reply(reply, context, envelope(Err(BlockingPool::join_error(started.error()))));
    return TRUE;
}

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
    Window& self = *static_cast<Window*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri))
        return FALSE;
    if (self.m_hooks.foreign_page && !self.m_loaded)
        return FALSE;
    log("[shell] refused navigation to {}", uri ? uri : "?");
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void Window::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    Window& self = *static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_COMMITTED)
        self.m_page_state.forget(); // a new page holds no state yet
    if (event != WEBKIT_LOAD_FINISHED || self.m_loaded)
        return;
    self.m_loaded = true;
    debug("[shell] page loaded: {}", webkit_web_view_get_uri(self.m_view));
    if (!self.m_hooks.screenshot.empty() && self.m_hooks.probe.empty())
        g_timeout_add(100, poll_screenshot, &self);
}

void Window::add_probe([[maybe_unused]] WebKitUserContentManager* content) {
#ifdef BRISKLOT_TEST_HOOKS
    // A window watched by a probe takes its screenshot on SIGUSR1, when the test asks.
    const auto take_screenshot = +[](gpointer data) -> gboolean {
        Window& self = *static_cast<Window*>(data);
        webkit_web_view_get_snapshot(self.m_view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                     WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapshot_ready, &self);
        return G_SOURCE_REMOVE;
    };
    if (m_hooks.probe.empty())
        return;
    const char* allow[] = {"brisklot://app/*", nullptr};
    WebKitUserScript* probe =
        webkit_user_script_new(m_hooks.probe.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
    webkit_user_content_manager_add_script(content, probe);
    webkit_user_script_unref(probe);
    g_signal_connect(content, "script-message-with-reply-received::brisklotProbe",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                         char* text = jsc_value_to_string(message);
                         log("[probe] {}", text ? text : "");
                         g_free(text);
                         GObjectPtr<JSCValue> none(
                             jsc_value_new_undefined(jsc_value_get_context(message)));
                         webkit_script_message_reply_return_value(reply, none.get());
                         return TRUE;
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "brisklotProbe",
                                                                           nullptr);
    if (!m_hooks.screenshot.empty())
        g_unix_signal_add(SIGUSR1, take_screenshot, this);
#endif
}

gboolean Window::poll_screenshot(gpointer data) {
    Window& self = *static_cast<Window*>(data);
    ++self.m_polls;
    const char* title = webkit_web_view_get_title(self.m_view);
    bool ready = self.m_hooks.foreign_page ? (title && g_str_has_prefix(title, "done"))
                                           : self.m_get_state_called.load();
    // Let the page draw its answer before the picture; give up waiting after 10 s.
    if ((ready && self.m_polls >= 10) || self.m_polls >= 100) {
        webkit_web_view_get_snapshot(self.m_view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                     WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapshot_ready, &self);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void Window::snapshot_ready(GObject* source, GAsyncResult* result, gpointer data) {
    Window& self = *static_cast<Window*>(data);
    GError* error = nullptr;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
        log("[shell] snapshot failed: {}", error ? error->message : "?");
        if (error)
            g_error_free(error);
        _exit(1);
    }
    cairo_status_t status = cairo_surface_write_to_png(surface, self.m_hooks.screenshot.c_str());
    cairo_surface_destroy(surface);
    const char* page_title = webkit_web_view_get_title(self.m_view);
    log("[shell] snapshot saved: {} ok={} window_title={} page_title={} page={} "
        "get_state_called={}",
        self.m_hooks.screenshot, status == CAIRO_STATUS_SUCCESS,
        gtk_window_get_title(self.m_window), page_title ? page_title : "",
        webkit_web_view_get_uri(self.m_view), self.m_get_state_called.load());
    _exit(status == CAIRO_STATUS_SUCCESS ? 0 : 1);
}

void Window::set_icons() {
    GList* icons = nullptr;
    for (const char* name : {"icons/32x32.png", "icons/128x128.png", "icons/256x256.png"}) {
        const EmbeddedAsset* asset = find_asset(name);
        if (!asset)
            continue;
        GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
        if (gdk_pixbuf_loader_write(loader.get(), asset->data, asset->size, nullptr) &&
            gdk_pixbuf_loader_close(loader.get(), nullptr)) {
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get()))
                icons = g_list_append(icons, g_object_ref(pixbuf));
        }
    }
    gtk_window_set_icon_list(m_window, icons);
    g_list_free_full(icons, g_object_unref);
}

void Window::build(GtkApplication* app) {
    m_window = GTK_WINDOW(gtk_application_window_new(app));
    gtk_widget_set_name(GTK_WIDGET(m_window), "main");
    gtk_window_set_title(m_window, "brisklot");
    gtk_window_set_default_size(m_window, 1000, 620);
    GdkGeometry minimum{};
    minimum.min_width = 900;
    minimum.min_height = 500;
    gtk_window_set_geometry_hints(m_window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
    set_icons();
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    // The page is ES modules, fetched in CORS mode. WebKitGTK 2.50 loads same-origin modules of
    // a custom scheme without this, but the scheme is declared CORS-capable so that loading
    // them never depends on how a WebKit version treats the origin of a custom scheme.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const char* allow[] = {"brisklot://app/*", nullptr};
    WebKitUserScript* bridge =
        webkit_user_script_new(bridge_script(m_token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    g_signal_connect(content, "script-message-with-reply-received::brisklotHost",
                     G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                           nullptr);
    add_probe(content);

    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));

    // Set-up step: the host state is in place (constructed with the window); now the title.
    gtk_window_set_title(m_window, fmt::format("brisklot v{}", version_text()).c_str());

    if (m_hooks.foreign_page) {
        // A page of another origin trying the bridge: window.host is not injected there and
        // the host refuses its messages.
        webkit_web_view_load_html(
            m_view,
            "<!doctype html><title>loading</title><script>"
            "const kind = typeof window.host;"
            "window.webkit.messageHandlers.brisklotHost"
            ".postMessage(JSON.stringify({cmd: 'get_state', args: {}}))"
            ".then(r => { document.title = 'done host=' + kind + ' reply=' + r; },"
            "      e => { document.title = 'done host=' + kind + ' error=' + e; });"
            "</script>",
            "http://127.0.0.1/");
    } else {
        webkit_web_view_load_uri(m_view, kStartPage);
    }
    gtk_widget_show_all(GTK_WIDGET(m_window));
}

} // namespace

int run_window(int, char** argv, std::optional<Config> config, std::vector<std::string> warnings) {
    TestHooks hooks;
#ifdef BRISKLOT_TEST_HOOKS
    if (const char* path = std::getenv("BRISKLOT_SCREENSHOT"))
        hooks.screenshot = path;
    hooks.foreign_page = std::getenv("BRISKLOT_TEST_FOREIGN_PAGE") != nullptr;
    if (const char* path = std::getenv("BRISKLOT_TEST_PROBE")) {
        gchar* text = nullptr;
        GError* error = nullptr;
        if (!g_file_get_contents(path, &text, nullptr, &error)) {
            log("[shell] probe script {}: {}", path, error->message);
            g_error_free(error);
            return 1;
        }
        hooks.probe = text;
        g_free(text);
    }
#endif

    // Lives until the process ends: workers may still hold it.
    auto* window = new Window(std::move(config), std::move(warnings), std::move(hooks));
    // One name for the desktop: the application id (Wayland) and both halves of WM_CLASS (X11)
    // match the installed desktop entry, so the desktop groups the windows under it.
    g_set_prgname(BRISKLOT_APP_ID);
    gdk_set_program_class(BRISKLOT_APP_ID);
    GtkApplication* app = gtk_application_new(BRISKLOT_APP_ID, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* a, gpointer w) {
                         static_cast<Window*>(w)->build(a);
                     }),
                     window);
    char* args[] = {argv[0], nullptr};
    int status = g_application_run(G_APPLICATION(app), 1, args);
    if (status != 0)
        log("the window could not start (status {})", status);
    return status;
}

} // namespace brisklot
