// The window shell on Linux: one GTK window with a WebKitGTK web view that
// serves the embedded page from the app:// scheme, routes the page's commands
// to the bridge host and lends it the folder dialog and links.
#include "app/page_assets.hpp"
#include "app/page_services.hpp"
#include "app/window.hpp"
#include "bridge/commands.hpp"
#include "bridge/host.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

namespace qz::app {
namespace {

using bridge::Json;

// kTitle is used twice: as the application name given to GLib and as the window's title.
constexpr const char* kTitle = "Quillmar Zuvezo";
constexpr int kWidth = 960;
constexpr int kHeight = 680;
constexpr const char* kScheme = "app";
constexpr const char* kStartUri = "app://localhost/";

// A pending page call: settled once, on the main thread.
class PendingReply {
public:
    // It takes its own references on the reply and the JS context, so the reply can still be
    // answered after on_message has returned. The destructor drops both, which happens when the
    // last copy of the shared_ptr made in on_message goes away.
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply_(webkit_script_message_reply_ref(r)), context_(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // The page's transport turns {"err": text} into a rejection with that text.
    void settle(const bridge::Answer& answer) {
        // The envelope text is parsed as JSON inside the page's own context. The resulting value
        // is handed to the reply, and only our reference to it is dropped.
        JSCValue* value = jsc_value_new_from_json(context_, answer.envelope.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

// What the bridge host needs of the window: its main loop and the GTK calls.
class WindowShell final : public bridge::Shell {
public:
    // run_window sets both fields before gtk_main starts. The window's destroy handler resets
    // window to nullptr, so close() does nothing once the window is gone.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;

    // g_main_context_invoke_full on the default context may run the task at once when called on
    // the main thread; otherwise it queues it there. The task runs a single time because the
    // callback returns G_SOURCE_REMOVE. The destroy notify then deletes the heap copy of the
    // std::function.
    void post(std::function<void()> task) override {
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(task)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    // An empty title passes nullptr, so GTK picks its own dialog title. The call returns as soon
    // as the dialog is shown. The answer comes later through the "response" handler, which calls
    // done once and then releases the dialog; the closure's destroy notify deletes the heap Reply.
    void choose_folder(const std::string& title, bridge::Reply done) override {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            title.empty() ? nullptr : title.c_str(), GTK_WINDOW(window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
            nullptr, nullptr);
        g_signal_connect_data(
            dialog, "response",
            G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                Json chosen;  // null when cancelled
                if (response == GTK_RESPONSE_ACCEPT) {
                    // A selection that has no local filename leaves chosen null as well, so it is
                    // answered like a cancel.
                    if (char* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                        chosen = std::string(folder);
                        g_free(folder);
                    }
                }
                (*static_cast<bridge::Reply*>(data))(chosen);
                // This releases the reference taken when the dialog was created, and only after
                // done has been called, so the Reply is still alive during that call.
                g_object_unref(d);
            }),
            new bridge::Reply(std::move(done)),
            [](gpointer data, GClosure*) { delete static_cast<bridge::Reply*>(data); }, GConnectFlags(0));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    // The URL goes to the desktop's default handler. On failure the GError's message becomes the
    // error text, and the GError is freed before returning.
    std::expected<void, std::string> open_link(const std::string& url) override {
        GError* error = nullptr;
        if (!gtk_show_uri_on_window(GTK_WINDOW(window), url.c_str(), GDK_CURRENT_TIME, &error)) {
            std::string text = error->message;
            g_error_free(error);
            return std::unexpected(std::move(text));
        }
        return {};
    }

    // The page's transport hears events through window.__QZ_EVENT__, called
    // on the main thread; events posted one after the other arrive in that order.
    void push(const Json& event) override {
        // dump(-1, ' ', false, replace) gives compact JSON and keeps non-ASCII as UTF-8. Invalid
        // UTF-8 in strings is replaced instead of throwing, so every event can be sent. The
        // "window.__QZ_EVENT__ &&" guard drops events that arrive before the page has installed
        // its handler.
        std::string script = "window.__QZ_EVENT__ && window.__QZ_EVENT__(" +
                             event.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
        // Capturing this works because the shell lives in the Window that is never destroyed. The
        // evaluation is fire-and-forget: it has no cancellable, no callback, and its result is
        // ignored.
        post([this, script = std::move(script)] {
            webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        });
    }

    void close() override {
        // After the window has been destroyed, window is nullptr, so a second close is a no-op.
        if (window) gtk_widget_destroy(window);
    }
};

// host is built with references to dispatcher and to shell. So dispatcher must exist before host,
// which is the order run_window uses.
struct Window {
    WindowShell shell;
    std::unique_ptr<bridge::Dispatcher> dispatcher;
    std::unique_ptr<bridge::Host> host;
};

Window& the_window() {
    // Never destroyed: a download or file read still running when the
    // program ends answers into a shell that is still there.
    static Window* const window = new Window;
    return *window;
}

// The caller owns the returned pixbuf; run_window drops it after handing it to the window.
GdkPixbuf* make_icon() {
    // The header's pulse line, white on the primary colour, 32 × 32 RGBA.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.059, 0.090, 0.165);
    cairo_arc(cr, 16, 16, 15, 0, 2 * G_PI);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.97, 0.98, 0.99);
    cairo_set_line_width(cr, 2.2);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // The stroke runs right to left along y 16, dips to y 24, climbs to a peak at y 8, and ends
    // flat again at y 16. In Cairo a larger y is lower on the icon.
    const double points[][2] = {{26, 16}, {22, 16}, {19, 24}, {13, 8}, {10, 16}, {6, 16}};
    cairo_move_to(cr, points[0][0], points[0][1]);
    for (const auto& p : points) cairo_line_to(cr, p[0], p[1]);
    cairo_stroke(cr);
    cairo_destroy(cr);
    // gdk_pixbuf_get_from_surface copies the pixels, so the surface can be destroyed right after.
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, 32, 32);
    cairo_surface_destroy(surface);
    return pixbuf;
}

// g_bytes_new copies body, so a temporary string is fine. The exact length is given to the
// response. After finishing, every object created here is released again.
void finish_with_text(WebKitURISchemeRequest* request, guint status, const std::string& body,
                      const char* content_type) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// app://localhost/__file?path=… answers a whole file; the request is
// finished later, on the main loop, when the read is done.
void serve_file(WebKitURISchemeRequest* request) {
    GError* error = nullptr;
    // G_URI_FLAGS_ENCODED_QUERY keeps the query percent-encoded, so g_uri_parse_params decodes it
    // exactly once. For example, path=%2Fhome%2Fa%20b.dcm yields "/home/a b.dcm".
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_QUERY, &error);
    GHashTable* params = nullptr;
    if (uri && g_uri_get_query(uri)) {
        params = g_uri_parse_params(g_uri_get_query(uri), -1, "&", G_URI_PARAMS_NONE, &error);
    }
    // If the URI fails to parse, has no query, or has no "path" parameter, path stays null and the
    // request is answered with 400.
    const char* path = params ? static_cast<const char*>(g_hash_table_lookup(params, "path")) : nullptr;
    if (!path) {
        finish_with_text(request, 400, "missing path", "text/plain; charset=utf-8");
    } else {
        // This extra reference keeps the request alive until the read's callback has finished it.
        // The callback drops the reference as its last step, on both the success path and the
        // failure path.
        g_object_ref(request);
        the_window().host->read_file(path, [request](bridge::FileRead read) {
            if (read) {
                // The file's bytes move into a heap string that the GBytes owns. Its free function
                // deletes the string once WebKit releases the stream, so the body is not copied
                // again.
                auto* bytes_held = new std::string(std::move(*read));
                GBytes* bytes = g_bytes_new_with_free_func(bytes_held->data(), bytes_held->size(),
                                                           [](gpointer p) { delete static_cast<std::string*>(p); },
                                                           bytes_held);
                GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
                WebKitURISchemeResponse* response =
                    webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
                webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
                webkit_uri_scheme_request_finish_with_response(request, response);
                g_object_unref(response);
                g_object_unref(stream);
                g_bytes_unref(bytes);
            } else {
                // Any read failure becomes a 404 whose body is the error text.
                finish_with_text(request, 404, read.error(), "text/plain; charset=utf-8");
            }
            g_object_unref(request);
        });
    }
    if (error) g_error_free(error);
    if (params) g_hash_table_unref(params);
    if (uri) g_uri_unref(uri);
}

// Routing order is: the bridge script, then the file endpoint, then the embedded page's assets. An
// unknown asset path fails the request with G_IO_ERROR_NOT_FOUND rather than with an HTTP status.
void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
    const std::string path = webkit_uri_scheme_request_get_path(request);
    if (path == "/__bridge.js") {
        finish_with_text(request, 200, kWindowBridgeScript, "text/javascript");
        return;
    }
    if (path == "/__file") {
        serve_file(request);
        return;
    }
    auto asset = serve_asset(embedded_page(), path, std::cerr);
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Asset %s not found", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    finish_with_text(request, 200, asset->body, asset->content_type.c_str());
}

// The JS value is turned into compact JSON (indent 0). A value that has no JSON form yields NULL
// and is sent as "null". Returning TRUE tells WebKit the reply will come later. The shared
// PendingReply keeps the reply and context alive until the host answers.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    char* text = jsc_value_to_json(value, 0);
    the_window().host->message(text ? text : "null",
                               [pending](const bridge::Answer& answer) { pending->settle(answer); });
    g_free(text);
    return TRUE;
}

// Closing the window while commands run or wait asks the page first; the
// window then closes through the service confirm_close.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
    // close_requested true returns FALSE, which lets GTK go on to destroy the window. Otherwise
    // the window stays open.
    return the_window().host->close_requested() ? FALSE : TRUE;
}

// The page never navigates away from itself; links go through the shell service.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Every request for a new window, such as a target="_blank" link, is refused. Other decision
    // types, such as responses, fall through with FALSE, so WebKit decides by default.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!g_str_has_prefix(uri, "app://")) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

}  // namespace

// GTK is initialised before any widget call. The dispatcher and host exist before the page can
// send a message. The scheme and the "qz" handler are registered before the view loads kStartUri.
// The function returns 0 once the destroy handler quits gtk_main, and 1 when no display can be
// opened.
int run_window(const bridge::LaunchArgs& launch_args) {
    g_set_prgname("quillmar-zuvezo");
    g_set_application_name(kTitle);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::cerr << "fatal: cannot open the window: no display available\n";
        return 1;
    }

    Window& w = the_window();
    WindowShell& shell = w.shell;
    w.dispatcher = std::make_unique<bridge::Dispatcher>(bridge::make_dispatcher(launch_args));
    w.host = std::make_unique<bridge::Host>(*w.dispatcher, bridge::process_pool(), shell);

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, kScheme, serve_scheme, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                                kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The nullptr world name registers "qz" in the page's default script world. The "::qz" detail
    // on the signal means on_message hears only this handler.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "qz", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::qz", G_CALLBACK(on_message), nullptr);

    // The content manager and web context are passed as construct properties, because the view
    // takes them only at creation.
    shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "web-context",
                                              context, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

    shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(shell.window), kTitle);
    gtk_window_set_default_size(GTK_WINDOW(shell.window), kWidth, kHeight);
    gtk_window_set_resizable(GTK_WINDOW(shell.window), TRUE);
    gtk_window_set_decorated(GTK_WINDOW(shell.window), TRUE);
    GdkPixbuf* icon = make_icon();
    gtk_window_set_icon(GTK_WINDOW(shell.window), icon);
    // The window keeps its own reference to the icon, so ours is released here.
    g_object_unref(icon);
    gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
    g_signal_connect(shell.window, "delete-event", G_CALLBACK(on_delete), nullptr);
    // Clearing shell.window first makes a later close() a no-op. gtk_main_quit then ends the loop,
    // and run_window returns.
    g_signal_connect(shell.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         the_window().shell.window = nullptr;
                         gtk_main_quit();
                     }),
                     nullptr);

    webkit_web_view_load_uri(shell.view, kStartUri);
    gtk_widget_show_all(shell.window);
    gtk_window_present(GTK_WINDOW(shell.window));
    gtk_widget_grab_focus(GTK_WIDGET(shell.view));
    // This blocks until the destroy handler calls gtk_main_quit.
    gtk_main();
    return 0;
}

}  // namespace qz::app
