/* The anchor for the window benchmark: the least a WebKitGTK program does
 * to show a page whose script talks to native code. It opens a 960 × 680
 * window, loads an inline page whose script posts one message, prints the
 * milliseconds from process start to that message and stays open for the
 * memory reading until it is killed. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <time.h>
#include <webkit2/webkit2.h>

static double since_start_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    FILE* stat = fopen("/proc/self/stat", "r");
    unsigned long long start_ticks = 0;
    if (stat) {
        /* field 22 is the start time in clock ticks since boot */
        if (fscanf(stat, "%*d %*s %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                   &start_ticks) != 1)
            start_ticks = 0;
        fclose(stat);
    }
    const double start_ms = start_ticks * 1000.0 / sysconf(_SC_CLK_TCK);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6 - start_ms;
}

static void on_message(WebKitUserContentManager* m, WebKitJavascriptResult* r, gpointer d) {
    (void)m; (void)r; (void)d;
    printf("%.0f\n", since_start_ms());
    fflush(stdout);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "ready");
    g_signal_connect(content, "script-message-received::ready", G_CALLBACK(on_message), NULL);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, NULL));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 960, 680);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><html><body><div id=r></div><script>"
                              "window.webkit.messageHandlers.ready.postMessage(1)</script></body></html>",
                              "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
