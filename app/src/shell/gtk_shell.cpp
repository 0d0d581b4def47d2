#include "shell/gtk_shell.hpp"
#include "shell/page_scripts.hpp"

#include "lib/file_table.hpp"
#include "shell/page_core.hpp"
#include "shell/window_state.hpp"

#include <epoxy/gl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace vornish::app::shell {

namespace {

namespace fs = std::filesystem;

// Injected into the top frame before any page script: the page's only way
// to the native side. post() resolves with the answer text; the shell calls
// onDeliver(batch) with events and channel messages in order. `gpu` says
// whether OpenGL here is hardware accelerated (the web view hides the
// renderer's real name from the page); the script is given it as its
// first and only placeholder.
constexpr const char* kBridgeScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vornish;
  if (!handler) return;
  const bridge = { onDeliver: null, gpu: @GPU@ };
  Object.defineProperty(bridge, "post", {
    value: (jsonText) => handler.postMessage(String(jsonText)).then((answer) => String(answer)),
    enumerable: true,
  });
  Object.defineProperty(window, "__VORNISH_BRIDGE__", { value: bridge, enumerable: false });
})();)JS";

// Libnotify makes synchronous D-Bus calls that can block for a long time
// when no server runs, so every call happens on one worker thread. A failed
// show is dropped: there is nobody to tell.
class Notifier {
public:
    explicit Notifier(std::string app_id) : app_id_(std::move(app_id)) {
        std::thread([this] { loop(); }).detach();  // lives as long as the process
    }
    void notify(std::string title, std::string body) {
        {
            std::lock_guard lk(mu_);
            jobs_.emplace_back(std::move(title), std::move(body));
        }
        cv_.notify_one();
    }

private:
    void loop() {
        bool ready = notify_init("vornish");
        for (;;) {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return !jobs_.empty(); });
            auto [title, body] = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            if (!ready) ready = notify_init("vornish");
            if (!ready) continue;
            NotifyNotification* n =
                notify_notification_new(title.c_str(), body.c_str(), app_id_.c_str());
            notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(app_id_.c_str()));
            GError* err = nullptr;
            notify_notification_show(n, &err);
            if (err) g_error_free(err);
            g_object_unref(n);
        }
    }
    std::string app_id_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<std::string, std::string>> jobs_;
};

// The answer is made in the JavaScript context of the message it answers:
// a context of our own, made in this process before the web view loads,
// stops every load.
struct ReplyRef {
    ReplyRef(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~ReplyRef() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

bool starts_with(const char* s, std::string_view prefix) {
    return s && std::string_view(s).substr(0, prefix.size()) == prefix;
}

std::string page_prefix() {
    return std::string(kOrigin) + "/";
}

struct Shell {
    const AppContext* ctx = nullptr;
    ShellConfig config;
    GtkApplication* app = nullptr;
    GtkWindow* window = nullptr;
    GtkWidget* header = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* web_context = nullptr;
    std::shared_ptr<HostCore> core;
    std::unique_ptr<Notifier> notifier;
    std::atomic<bool> drain_scheduled{false};

    fs::path state_file;
    WindowStates states;
    int normal_width = 0, normal_height = 0;
    bool fullscreen = false;
    bool activated = false;
    guint save_timer = 0;  // the pending save after a change, or 0

    bool is_x11() const {
#ifdef GDK_WINDOWING_X11
        return GDK_IS_X11_DISPLAY(gdk_display_get_default());
#else
        return false;
#endif
    }
};

// ---- the ordered queue to the page, drained once per main-loop pass ----------

// A batch on its way to the page; its script's end tells the queue it ran.
struct InFlight {
    std::shared_ptr<HostCore> core;
    std::uint64_t epoch;
};

void on_batch_ran(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<InFlight> batch(static_cast<InFlight*>(data));
    GError* err = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &err);
    if (value) g_object_unref(value);
    if (err) g_error_free(err);  // a page that failed it has still had it
    batch->core->delivered(batch->epoch);
}

gboolean drain_idle(gpointer data) {
    auto* sh = static_cast<Shell*>(data);
    sh->drain_scheduled = false;
    for (auto& step : sh->core->drain()) {
        if (auto* b = std::get_if<DeliverBatch>(&step)) {
            if (!sh->view) continue;  // the window is closing
            // The batch is ASCII-only JSON, so it is safe as a script literal.
            std::string script =
                "window.__VORNISH_BRIDGE__&&typeof __VORNISH_BRIDGE__.onDeliver==='function'&&"
                "__VORNISH_BRIDGE__.onDeliver(" +
                b->json_array + ");";
            auto* batch = new InFlight{sh->core, b->epoch};
            webkit_web_view_evaluate_javascript(sh->view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, on_batch_ran, batch);
        } else {
            auto& a = std::get<AnswerStep>(step);
            a.reply(a.text);
        }
    }
    return G_SOURCE_REMOVE;
}

void wake(Shell* sh) {
    if (!sh->drain_scheduled.exchange(true))
        g_idle_add_full(G_PRIORITY_DEFAULT, drain_idle, sh, nullptr);
}

// ---- files --------------------------------------------------------------------

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* sh = static_cast<Shell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<ServedFile> file;
    if (starts_with(uri, page_prefix()))
        file = serve_path(sh->ctx->files, webkit_uri_scheme_request_get_path(request));
    if (!file) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    auto* body = new std::string(std::move(file->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
    // No content-security policy is configured, so no header is added.
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---- page calls -------------------------------------------------------------------

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* sh = static_cast<Shell*>(data);
    // The handler lives on the main view's content manager only; "local"
    // means the view shows the embedded front end right now.
    Caller caller{starts_with(webkit_web_view_get_uri(sh->view), page_prefix()),
                  sh->ctx->window.label, "main"};
    // Read where the conversion put it: a paste's text is megabytes, and
    // fresh memory costs a page fault per page.
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    auto ref = std::make_shared<ReplyRef>(reply, jsc_value_get_context(value));
    sh->core->handle_post(text ? text : "", caller, [ref](const std::string& answer) {
        JSCValue* v = jsc_value_new_string(ref->context, answer.c_str());
        webkit_script_message_reply_return_value(ref->reply, v);
        g_object_unref(v);
    });
    g_free(text);
    return TRUE;
}

// The facilities the page may reach besides events and notifications; the
// setters are here so that the access table's refusal is what stops them.
bool host_op(Shell* sh, const std::string& op, const Json& args,
             const std::shared_ptr<Responder>& r) {
    if (op == "window.is_focused") {
        r->resolve(static_cast<bool>(gtk_window_is_active(sh->window)));
    } else if (op == "window.inner_size") {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(sh->view), &a);
        r->resolve(Json{{"width", a.width}, {"height", a.height}});
    } else if (op == "window.title") {
        const char* t = gtk_window_get_title(sh->window);
        r->resolve(std::string(t ? t : ""));
    } else if (op == "window.set_title") {
        if (args.contains("title") && args["title"].is_string())
            gtk_window_set_title(sh->window, args["title"].get<std::string>().c_str());
        r->resolve(nullptr);
    } else if (op == "window.close") {
        gtk_window_close(sh->window);
        r->resolve(nullptr);
    } else if (op == "window_state.save") {
        r->resolve(nullptr);  // saved on close and quit
    } else if (op == "window_state.restore") {
        r->resolve(nullptr);  // restored before the window is shown
    } else if (op == "window_state.filename") {
        r->resolve(sh->state_file.filename().string());
    } else {
        return false;
    }
    return true;
}

// ---- web view policy ------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(nav);
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // The view never leaves the embedded front end: not for a link,
            // a dropped file or a script.
            if (starts_with(uri, page_prefix())) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (webkit_response_policy_decision_is_mime_type_supported(resp)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);  // no downloads
            }
            return TRUE;
        }
        default:
            return FALSE;
    }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    // Editing only: no back, forward, reload, open-in-window or inspector.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = items; l; l = l->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
        switch (webkit_context_menu_item_get_stock_action(item)) {
            case WEBKIT_CONTEXT_MENU_ACTION_COPY:
            case WEBKIT_CONTEXT_MENU_ACTION_CUT:
            case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
            case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
            case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
            case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
            case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
            case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
            case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
            case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
            case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
            case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
            case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
                break;
            default:
                webkit_context_menu_remove(menu, item);
        }
    }
    g_list_free(items);
    return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: show nothing
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A committed document is a new page: the old one's listeners and
    // channels are gone.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Shell*>(data)->core->new_page();
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                               gpointer data) {
    auto* sh = static_cast<Shell*>(data);
    sh->core->new_page();
    webkit_web_view_load_uri(view, sh->ctx->start_url().c_str());
}

// ---- window state -------------------------------------------------------------------------

void save_state(Shell* sh) {
    if (!sh->window) return;
    WindowState s;
    int w = 0, h = 0;
    gtk_window_get_size(sh->window, &w, &h);
    bool maximized = gtk_window_is_maximized(sh->window);
    // Keep the size from before maximising or full screen, so a restore
    // comes back to a normal window of that size.
    s.width = (maximized || sh->fullscreen) && sh->normal_width > 0 ? sh->normal_width : w;
    s.height = (maximized || sh->fullscreen) && sh->normal_height > 0 ? sh->normal_height : h;
    if (sh->is_x11()) {
        int x = 0, y = 0;
        gtk_window_get_position(sh->window, &x, &y);
        s.x = x;
        s.y = y;
    }
    s.maximized = maximized;
    s.fullscreen = sh->fullscreen;
    s.decorated = gtk_window_get_decorated(sh->window);
    s.visible = gtk_widget_get_visible(GTK_WIDGET(sh->window));
    auto [it, added] = sh->states.try_emplace(sh->ctx->window.label, s);
    if (!added && it->second == s) return;  // nothing new to write
    it->second = s;
    save_window_states(sh->state_file, sh->states);
}

// A move, resize or change of state is saved once the window has been still
// for a moment, so that a crash or a kill keeps it too.
constexpr guint kStateSaveDelayMs = 500;

gboolean on_save_timer(gpointer data) {
    auto* sh = static_cast<Shell*>(data);
    sh->save_timer = 0;
    save_state(sh);
    return G_SOURCE_REMOVE;
}

void schedule_save(Shell* sh) {
    if (sh->save_timer) g_source_remove(sh->save_timer);
    sh->save_timer = g_timeout_add(kStateSaveDelayMs, on_save_timer, sh);
}

void cancel_save(Shell* sh) {
    if (sh->save_timer) g_source_remove(sh->save_timer);
    sh->save_timer = 0;
}

std::vector<Rect> monitors() {
    std::vector<Rect> out;
    GdkDisplay* d = gdk_display_get_default();
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
        GdkRectangle g;
        gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &g);
        out.push_back({g.x, g.y, g.width, g.height});
    }
    return out;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* sh = static_cast<Shell*>(data);
    if (!gtk_window_is_maximized(sh->window) && !sh->fullscreen)
        gtk_window_get_size(sh->window, &sh->normal_width, &sh->normal_height);
    schedule_save(sh);
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    auto* sh = static_cast<Shell*>(data);
    sh->fullscreen = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    schedule_save(sh);
    return FALSE;
}

// The header bar's height is only known once it is laid out: the first
// allocation of the web view corrects the window so that the view gets the
// configured inner size.
void on_view_allocate(GtkWidget* view, GdkRectangle* a, gpointer data) {
    auto* sh = static_cast<Shell*>(data);
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_view_allocate), data);
    const WindowConfig& wc = sh->ctx->window;
    if (a->width == wc.width && a->height == wc.height) return;
    int w = 0, h = 0;
    gtk_window_get_size(sh->window, &w, &h);
    gtk_window_resize(sh->window, std::max(1, w + wc.width - a->width),
                      std::max(1, h + wc.height - a->height));
}

// Whatever the back end still sends while the app quits finds no view.
void on_destroy(GtkWidget*, gpointer data) {
    auto* sh = static_cast<Shell*>(data);
    cancel_save(sh);
    sh->view = nullptr;
    sh->window = nullptr;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    save_state(static_cast<Shell*>(data));
    return FALSE;
}

// ---- menu --------------------------------------------------------------------------------------

void act_about(GSimpleAction*, GVariant*, gpointer data) {
    auto* sh = static_cast<Shell*>(data);
    if (!sh->window) return;
    GdkPixbuf* logo = gtk_window_get_icon(sh->window);
    gtk_show_about_dialog(sh->window, "program-name", sh->ctx->product_name.c_str(), "version",
                          sh->ctx->version.c_str(), "logo", logo, nullptr);
}

void quit(Shell* sh) {
    if (!sh->window) {
        g_application_quit(G_APPLICATION(sh->app));  // no window yet, or already gone
        return;
    }
    save_state(sh);
    gtk_widget_destroy(GTK_WIDGET(sh->window));
}

void act_quit(GSimpleAction*, GVariant*, gpointer data) {
    auto* sh = static_cast<Shell*>(data);
    if (sh->window) quit(sh);
}

// SIGTERM, SIGINT and SIGHUP end the app as its Quit does.
gboolean on_quit_signal(gpointer data) {
    quit(static_cast<Shell*>(data));
    return G_SOURCE_CONTINUE;
}

void act_fullscreen(GSimpleAction*, GVariant*, gpointer data) {
    auto* sh = static_cast<Shell*>(data);
    if (!sh->window) return;
    if (sh->fullscreen) {
        gtk_window_unfullscreen(sh->window);
    } else {
        gtk_window_fullscreen(sh->window);
    }
}

void act_copy(GSimpleAction*, GVariant*, gpointer data) {
    auto* sh = static_cast<Shell*>(data);
    if (sh->view) webkit_web_view_execute_editing_command(sh->view, WEBKIT_EDITING_COMMAND_COPY);
}

void act_paste(GSimpleAction*, GVariant*, gpointer data) {
    auto* sh = static_cast<Shell*>(data);
    if (sh->view) webkit_web_view_execute_editing_command(sh->view, WEBKIT_EDITING_COMMAND_PASTE);
}

void install_menu(Shell* sh) {
    const GActionEntry app_actions[] = {
        {"about", act_about, nullptr, nullptr, nullptr, {}},
        {"quit", act_quit, nullptr, nullptr, nullptr, {}},
        {"fullscreen", act_fullscreen, nullptr, nullptr, nullptr, {}},
        {"copy", act_copy, nullptr, nullptr, nullptr, {}},
        {"paste", act_paste, nullptr, nullptr, nullptr, {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(sh->app), app_actions, G_N_ELEMENTS(app_actions),
                                    sh);
    // Only Ctrl+Shift and function keys: every bare Ctrl+letter belongs to
    // the programs in the terminals.
    const char* quit[] = {"<Control><Shift>q", nullptr};
    const char* full[] = {"F11", nullptr};
    const char* copy[] = {"<Control><Shift>c", nullptr};
    const char* paste[] = {"<Control><Shift>v", nullptr};
    gtk_application_set_accels_for_action(sh->app, "app.quit", quit);
    gtk_application_set_accels_for_action(sh->app, "app.fullscreen", full);
    gtk_application_set_accels_for_action(sh->app, "app.copy", copy);
    gtk_application_set_accels_for_action(sh->app, "app.paste", paste);

    GMenu* menu = g_menu_new();
    GMenu* edit = g_menu_new();
    g_menu_append(edit, "Copy", "app.copy");
    g_menu_append(edit, "Paste", "app.paste");
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(edit));
    GMenu* view = g_menu_new();
    g_menu_append(view, "Fullscreen", "app.fullscreen");
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(view));
    GMenu* app = g_menu_new();
    std::string about = "About " + sh->ctx->product_name;
    g_menu_append(app, about.c_str(), "app.about");
    g_menu_append(app, "Quit", "app.quit");
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(app));

    GtkWidget* button = gtk_menu_button_new();
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), G_MENU_MODEL(menu));
    gtk_button_set_image(GTK_BUTTON(button),
                         gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    gtk_widget_set_can_focus(button, FALSE);  // keys stay with the page
    gtk_header_bar_pack_end(GTK_HEADER_BAR(sh->header), button);
    g_object_unref(edit);
    g_object_unref(view);
    g_object_unref(app);
    g_object_unref(menu);
}

// ---- start-up
// --------------------------------------------------------------------------------------

fs::path xdg_dir(const char* var, const char* fallback) {
    const char* v = std::getenv(var);
    if (v && *v && fs::path(v).is_absolute()) return v;
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / fallback;
}

// Whether OpenGL on this display is drawn by hardware: a context made on a
// hidden window names its renderer. Software rasterisers, and a display
// without OpenGL, count as no.
bool hardware_gl() {
    GtkWidget* probe = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_widget_realize(probe);
    bool hardware = false;
    GError* err = nullptr;
    GdkGLContext* ctx = gdk_window_create_gl_context(gtk_widget_get_window(probe), &err);
    if (ctx && gdk_gl_context_realize(ctx, &err)) {
        gdk_gl_context_make_current(ctx);
        const char* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        std::string lower = name ? name : "";
        for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
        hardware = !lower.empty();
        for (const char* soft : {"llvmpipe", "softpipe", "swiftshader", "software", "swrast"})
            if (lower.find(soft) != std::string::npos) hardware = false;
        gdk_gl_context_clear_current();
    }
    if (err) g_error_free(err);
    if (ctx) g_object_unref(ctx);
    gtk_widget_destroy(probe);
    return hardware;
}

std::string bridge_script(bool gpu) {
    std::string text = kBridgeScript;
    auto at = text.find("@GPU@");
    text.replace(at, 5, gpu ? "true" : "false");
    return text;
}

void build_web_view(Shell* sh) {
    const std::string& id = sh->ctx->identifier;
    // Persistent website data, so local storage survives a restart.
    std::string data_dir = (xdg_dir("XDG_DATA_HOME", ".local/share") / id).string();
    std::string cache_dir = (xdg_dir("XDG_CACHE_HOME", ".cache") / id).string();
    WebKitWebsiteDataManager* dm =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    sh->web_context = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);

    std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(sh->web_context, scheme.c_str(), serve_request, sh,
                                           nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(sh->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-with-reply-received::vornish",
                     G_CALLBACK(on_script_message), sh);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "vornish", nullptr);
    const bool gpu = hardware_gl();
    const std::string bridge = bridge_script(gpu);
    WebKitUserScript* script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    // The notification facility's page script, on top of the bridge.
    script = webkit_user_script_new(kNotificationPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    g_object_set(settings, "enable-developer-extras", FALSE, "enable-javascript", TRUE,
                 "javascript-can-open-windows-automatically", FALSE, "enable-webgl", TRUE,
                 "enable-back-forward-navigation-gestures", FALSE, nullptr);
    // Without hardware OpenGL, composited drawing runs every frame of the
    // whole window through a software rasteriser and reads it back: drawing
    // the page on the processor into the view, only where it changed, costs
    // far less (an echoed key shows in about a third of the time).
    if (!gpu)
        g_object_set(settings, "hardware-acceleration-policy",
                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);

    sh->view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", sh->web_context,
                                     "user-content-manager", ucm, "settings", settings, nullptr));
    g_object_unref(ucm);
    g_object_unref(settings);

    g_signal_connect(sh->view, "decide-policy", G_CALLBACK(on_decide_policy), sh);
    g_signal_connect(sh->view, "create", G_CALLBACK(on_create), sh);
    g_signal_connect(sh->view, "permission-request", G_CALLBACK(on_permission_request), sh);
    g_signal_connect(sh->view, "context-menu", G_CALLBACK(on_context_menu), sh);
    g_signal_connect(sh->view, "load-changed", G_CALLBACK(on_load_changed), sh);
    g_signal_connect(sh->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), sh);
}

void on_activate(GtkApplication* app, gpointer data) {
    auto* sh = static_cast<Shell*>(data);
    if (sh->activated) return;
    sh->activated = true;
    const WindowConfig& wc = sh->ctx->window;

    sh->window = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(sh->window, wc.title.c_str());
    gtk_window_set_resizable(sh->window, wc.resizable);
    gtk_window_set_deletable(sh->window, wc.closable);
    if (sh->ctx->icon_rgba.size() ==
        static_cast<std::size_t>(sh->ctx->icon_width * sh->ctx->icon_height * 4)) {
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(
            sh->ctx->icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, sh->ctx->icon_width,
            sh->ctx->icon_height, sh->ctx->icon_width * 4, nullptr, nullptr);
        gtk_window_set_icon(sh->window, icon);
        g_object_unref(icon);
    }

    sh->header = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(sh->header), wc.title.c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(sh->header), TRUE);
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(sh->header),
                                         "menu:minimize,maximize,close");
    install_menu(sh);
    gtk_window_set_titlebar(sh->window, sh->header);
    gtk_widget_show_all(sh->header);

    build_web_view(sh);
    // The page's smallest layout (side columns over the canvas) needs this much.
    gtk_widget_set_size_request(GTK_WIDGET(sh->view), 480, 420);
    gtk_container_add(GTK_CONTAINER(sh->window), GTK_WIDGET(sh->view));

    // The inner size belongs to the web view; the header bar adds to it.
    int header_min = 0, header_nat = 0;
    gtk_widget_get_preferred_height(sh->header, &header_min, &header_nat);
    int width = wc.width, height = wc.height + header_nat;

    WindowState saved;
    bool have_saved = false;
    if (auto it = sh->states.find(wc.label); it != sh->states.end()) {
        saved = restorable(it->second, monitors());
        have_saved = true;
        width = saved.width;
        height = saved.height;
    }
    gtk_window_set_default_size(sh->window, width, height);
    sh->normal_width = width;
    sh->normal_height = height;
    if (have_saved) {
        if (saved.x && saved.y && sh->is_x11()) gtk_window_move(sh->window, *saved.x, *saved.y);
        if (saved.maximized) gtk_window_maximize(sh->window);
        if (saved.fullscreen) gtk_window_fullscreen(sh->window);
        gtk_window_set_decorated(sh->window, saved.decorated);
    } else {
        gtk_window_set_decorated(sh->window, wc.decorations);
        g_signal_connect(sh->view, "size-allocate", G_CALLBACK(on_view_allocate), sh);
    }

    g_signal_connect(sh->window, "delete-event", G_CALLBACK(on_delete), sh);
    g_signal_connect(sh->window, "destroy", G_CALLBACK(on_destroy), sh);
    g_signal_connect(sh->window, "configure-event", G_CALLBACK(on_configure), sh);
    g_signal_connect(sh->window, "window-state-event", G_CALLBACK(on_window_state), sh);

    webkit_web_view_load_uri(sh->view, sh->ctx->start_url().c_str());
    gtk_widget_show_all(GTK_WIDGET(sh->window));
    gtk_window_present(sh->window);
    gtk_widget_grab_focus(GTK_WIDGET(sh->view));

    // The window exists: now the set-up step, which may block this thread
    // until the first connection attempt ends. Whatever the back end emits
    // meanwhile waits in the queue.
    sh->core->run_setup();
}

}  // namespace

int run_shell(const AppContext& ctx, ShellConfig config) {
    if (!gtk_init_check(nullptr, nullptr)) throw ShellError("cannot open the display");

    // Leaked on purpose: the back end's tasks hold the handle until the
    // process ends.
    auto* sh = new Shell;
    sh->ctx = &ctx;
    sh->config = config;

    // Window-state facility, then notifications, then the set-up step and
    // the dispatcher.
    sh->state_file = window_state_file(ctx.identifier);
    sh->states = load_window_states(sh->state_file);
    sh->notifier = std::make_unique<Notifier>(ctx.identifier);

    HostCore::Options o;
    o.info = AppInfo{ctx.product_name, ctx.version};
    o.access = &ctx.access;
    o.config = std::move(config);
    o.wake = [sh] { wake(sh); };
    o.unrun_limit = kPageUnrunLimit;
    o.notify = [sh](std::string title, std::string body) {
        sh->notifier->notify(std::move(title), std::move(body));
    };
    o.ops = [sh](const std::string& op, const Json& args, const std::shared_ptr<Responder>& r) {
        return host_op(sh, op, args, r);
    };
    sh->core = HostCore::create(std::move(o));

    sh->app = gtk_application_new(ctx.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
    if (!sh->app) throw ShellError("cannot create the application");
    g_signal_connect(sh->app, "activate", G_CALLBACK(on_activate), sh);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_quit_signal, sh);
    int status = g_application_run(G_APPLICATION(sh->app), 0, nullptr);
    return status;
}

}  // namespace vornish::app::shell
