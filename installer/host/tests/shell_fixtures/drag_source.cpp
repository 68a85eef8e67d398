// A window titled "drag source" at (800, 100) on the display, 150 x 150, whose whole surface can be
// dragged with the first mouse button and offers, as "text/uri-list", the one address it was
// started with: what a file manager or a browser offers when a file or a link is dragged from it.
// It ends once its one drag has ended, dropped or not.
#include <gtk/gtk.h>

namespace {

const char* offered = nullptr;

void giveAddress(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gchar* uris[] = {const_cast<gchar*>(offered), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv) || argc != 2) return 2;
  offered = argv[1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_move(GTK_WINDOW(window), 800, 100);
  gtk_window_set_default_size(GTK_WINDOW(window), 150, 150);
  GtkWidget* surface = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), surface);
  gtk_container_add(GTK_CONTAINER(surface), gtk_label_new(offered));
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(surface, GDK_BUTTON1_MASK, &target, 1,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK | GDK_ACTION_MOVE));
  g_signal_connect(surface, "drag-data-get", G_CALLBACK(giveAddress), nullptr);
  g_signal_connect(surface, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { gtk_main_quit(); }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
