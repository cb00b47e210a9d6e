// Test builds only, preloaded into the shell's test program: the indicator
// library's first session bus arrives late. The tray host's name is then
// seen by the library before its connection is there, the order a loaded
// desktop gives at random, and the indicator it made is never registered.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gio/gio.h>
#include <string.h>

enum { kLateMs = 1500 };

typedef void (*BusGet)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);

typedef struct {
  GAsyncReadyCallback callback;
  gpointer user_data;
  GObject* source;
  GAsyncResult* result;
} Late;

static gboolean hand_over(gpointer data) {
  Late* late = data;
  late->callback(late->source, late->result, late->user_data);
  g_object_unref(late->result);
  g_free(late);
  return G_SOURCE_REMOVE;
}

static void arrived(GObject* source, GAsyncResult* result, gpointer data) {
  Late* late = data;
  late->source = source;
  late->result = g_object_ref(result);
  g_timeout_add(kLateMs, hand_over, late);
}

static gboolean from_indicator_library(const void* caller) {
  Dl_info info;
  return dladdr(caller, &info) != 0 && info.dli_fname != NULL &&
         strstr(info.dli_fname, "libayatana-appindicator") != NULL;
}

void g_bus_get(GBusType bus_type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  static gint made_late = 0;
  BusGet real = (BusGet)dlsym(RTLD_NEXT, "g_bus_get");
  if (from_indicator_library(__builtin_return_address(0)) && g_atomic_int_compare_and_exchange(&made_late, 0, 1)) {
    Late* late = g_new0(Late, 1);
    late->callback = callback;
    late->user_data = user_data;
    real(bus_type, cancellable, arrived, late);
    return;
  }
  real(bus_type, cancellable, callback, user_data);
}
