// The start-up benchmark's baseline: the least a program needs to show a page,
// a GtkWindow of the main window's size holding a WebKitWebView that loads
// one URL. It links GTK and WebKitGTK only, so that it pays for no library
// the application loads beside them.
//
//   bench_bare_webview <url> <data-name>
//
// The web view keeps its data and cache under $XDG_DATA_HOME/<data-name> and
// $XDG_CACHE_HOME/<data-name>, as the application does under its identifier,
// so that each launch starts as cold as the application's.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_bare_webview <url> <data-name>\n");
        return 2;
    }
    gtk_init(nullptr, nullptr);
    g_autofree char* data = g_build_filename(g_get_user_data_dir(), argv[2], nullptr);
    g_autofree char* cache = g_build_filename(g_get_user_cache_dir(), argv[2], nullptr);
    g_autoptr(WebKitWebsiteDataManager) manager = webkit_website_data_manager_new(
        "base-data-directory", data, "base-cache-directory", cache, nullptr);
    g_autoptr(WebKitWebContext) context = webkit_web_context_new_with_website_data_manager(manager);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 777, 777);
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    // Ended by the benchmark once the page has said it painted.
    gtk_main();
    return 0;
}
