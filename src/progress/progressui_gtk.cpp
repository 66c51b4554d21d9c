#include "progress/progressui.h"

#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include <gtk/gtk.h>

#include "progress/readstrings.h"

namespace {

// The only values the worker and the main thread share while both run. Each
// reader polls and needs no order between the two, so relaxed access is enough.
std::atomic<float> sProgressVal{0.0f};
std::atomic<int> sQuit{0};

// Written once on the main thread before the worker exists.
int sEnableUI = 0;
const char* sProgramPath = nullptr;

GtkWidget* sWin = nullptr;
GtkWidget* sLabel = nullptr;
GtkWidget* sProgressBar = nullptr;

gboolean UpdateDialog(void* /*data*/) {
  if (sQuit.load(std::memory_order_relaxed)) {
    gtk_widget_hide(sWin);
    gtk_main_quit();
  }
  // Also on the tick that ends the loop, so the bar never lags behind.
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(sProgressBar),
                                sProgressVal.load(std::memory_order_relaxed) / 100.0);
  return TRUE;
}

// Swallows the window manager's close request: the user must not be able to
// abandon the window while files are being replaced.
gboolean OnDeleteEvent(GtkWidget* /*widget*/, GdkEvent* /*event*/, void* /*data*/) {
  return TRUE;
}

int ShowWindow() {
  // argv[0] may be missing when the program was started with an empty vector.
  if (!sProgramPath) return -1;

  char iniPath[4096];
  char iconPath[4096];
  StringTable strings;

  snprintf(iniPath, sizeof iniPath, "%s.ini", sProgramPath);
  if (ReadStrings(iniPath, &strings) != 0) return -1;

  sWin = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!sWin) return -1;

  snprintf(iconPath, sizeof iconPath, "%s.png", sProgramPath);

  g_signal_connect_data(sWin, "delete_event", G_CALLBACK(OnDeleteEvent), nullptr, nullptr,
                        static_cast<GConnectFlags>(0));
  GtkWindow* win = GTK_WINDOW(sWin);
  gtk_window_set_title(win, strings.title);
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER_ALWAYS);
  gtk_window_set_resizable(win, FALSE);
  gtk_window_set_decorated(win, TRUE);
  gtk_window_set_deletable(win, FALSE);

  GdkPixbuf* icon = gdk_pixbuf_new_from_file(iconPath, nullptr);
  gtk_window_set_icon(win, icon);
  // The window keeps its own reference.
  if (icon) g_object_unref(icon);

  GtkWidget* vbox = gtk_vbox_new(TRUE, 6);
  sLabel = gtk_label_new(strings.info);
  gtk_misc_set_alignment(GTK_MISC(sLabel), 0.0, 0.0);
  sProgressBar = gtk_progress_bar_new();
  gtk_box_pack_start(GTK_BOX(vbox), sLabel, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(vbox), sProgressBar, TRUE, TRUE, 0);

  g_timeout_add(100, UpdateDialog, nullptr);

  gtk_container_set_border_width(GTK_CONTAINER(sWin), 10);
  gtk_container_add(GTK_CONTAINER(sWin), vbox);
  gtk_widget_show_all(sWin);

  gtk_main();
  return 0;
}

}  // namespace

int InitProgressUI(int* argc, char*** argv) {
  // Kept before the toolkit rearranges the vector; the strings and icon files
  // are found beside the path the program was started with.
  sProgramPath = *argc > 0 ? (*argv)[0] : nullptr;
  sEnableUI = gtk_init_check(argc, argv);
  return 0;
}

int ShowProgressUI() {
  if (!sEnableUI) return -1;

  // A short update finishes without ever flashing a window.
  usleep(500000);
  if (sQuit.load(std::memory_order_relaxed)) return 0;
  if (sProgressVal.load(std::memory_order_relaxed) > 50.0f) return 0;

  return ShowWindow();
}

void UpdateProgressUI(float percent) { sProgressVal.store(percent, std::memory_order_relaxed); }

void QuitProgressUI() { sQuit.store(1, std::memory_order_relaxed); }
