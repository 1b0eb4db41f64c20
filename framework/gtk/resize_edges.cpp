// Resize edges of frameless windows. Without a native frame the window
// manager draws no border to grab, so thin invisible strips over the web
// view's border start its resize drag, each with the cursor of its edge. They
// sit in an overlay above the view, so the page never sees those presses.
#include "gtk_private.hpp"

namespace fw::gtk {
namespace {

constexpr int kEdge = 5;     // px of border that resize
constexpr int kCorner = 14;  // px of each corner's square

struct EdgeSpec {
    GdkWindowEdge edge;
    const char* cursor;
    GtkAlign halign, valign;
    bool corner;
};

// Corners last: they stack above the edges they overlap.
constexpr EdgeSpec kEdges[] = {
    {GDK_WINDOW_EDGE_NORTH, "n-resize", GTK_ALIGN_FILL, GTK_ALIGN_START, false},
    {GDK_WINDOW_EDGE_SOUTH, "s-resize", GTK_ALIGN_FILL, GTK_ALIGN_END, false},
    {GDK_WINDOW_EDGE_WEST, "w-resize", GTK_ALIGN_START, GTK_ALIGN_FILL, false},
    {GDK_WINDOW_EDGE_EAST, "e-resize", GTK_ALIGN_END, GTK_ALIGN_FILL, false},
    {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize", GTK_ALIGN_START, GTK_ALIGN_START, true},
    {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize", GTK_ALIGN_END, GTK_ALIGN_START, true},
    {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize", GTK_ALIGN_START, GTK_ALIGN_END, true},
    {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize", GTK_ALIGN_END, GTK_ALIGN_END, true},
};

const EdgeSpec& spec_of(GtkWidget* box) { return kEdges[GPOINTER_TO_INT(g_object_get_data(G_OBJECT(box), "fw-edge"))]; }

void on_edge_realize(GtkWidget* box, gpointer) {
    GdkWindow* gw = gtk_widget_get_window(box);
    GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(gw), spec_of(box).cursor);
    gdk_window_set_cursor(gw, c);
    if (c) g_object_unref(c);
}

gboolean on_edge_press(GtkWidget* box, GdkEventButton* e, gpointer) {
    if (e->type != GDK_BUTTON_PRESS || e->button != GDK_BUTTON_PRIMARY) return TRUE;
    GtkWidget* top = gtk_widget_get_toplevel(box);
    if (!GTK_IS_WINDOW(top)) return TRUE;
    gtk_window_begin_resize_drag(GTK_WINDOW(top), spec_of(box).edge, int(e->button), int(e->x_root), int(e->y_root),
                                 e->time);
    return TRUE;
}

}  // namespace

GtkWidget* wrap_with_resize_edges(GtkWidget* view) {
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), view);
    for (int i = 0; i < int(G_N_ELEMENTS(kEdges)); ++i) {
        const EdgeSpec& s = kEdges[i];
        GtkWidget* box = gtk_event_box_new();
        g_object_set_data(G_OBJECT(box), "fw-edge", GINT_TO_POINTER(i));
        g_object_set_data(G_OBJECT(box), "fw-resize-edge", GINT_TO_POINTER(1));
        gtk_widget_set_halign(box, s.halign);
        gtk_widget_set_valign(box, s.valign);
        int w = s.corner ? kCorner : (s.halign == GTK_ALIGN_FILL ? -1 : kEdge);
        int h = s.corner ? kCorner : (s.valign == GTK_ALIGN_FILL ? -1 : kEdge);
        gtk_widget_set_size_request(box, w, h);
        gtk_widget_add_events(box, GDK_BUTTON_PRESS_MASK);
        g_signal_connect_after(box, "realize", G_CALLBACK(on_edge_realize), nullptr);
        g_signal_connect(box, "button-press-event", G_CALLBACK(on_edge_press), nullptr);
        gtk_widget_set_no_show_all(box, TRUE);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), box);
    }
    return overlay;
}

void update_resize_edges(GtkWindow* window, GdkWindowState state) {
    GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(window));
    if (!GTK_IS_OVERLAY(overlay)) return;
    // A framed window has the manager's border; a maximized or fullscreen one none to drag.
    bool on = !gtk_window_get_decorated(window) && gtk_window_get_resizable(window) &&
              !(state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN));
    GList* kids = gtk_container_get_children(GTK_CONTAINER(overlay));
    for (GList* k = kids; k; k = k->next) {
        auto* w = GTK_WIDGET(k->data);
        if (!g_object_get_data(G_OBJECT(w), "fw-resize-edge")) continue;
        gtk_widget_set_visible(w, on);
    }
    g_list_free(kids);
}

}  // namespace fw::gtk
