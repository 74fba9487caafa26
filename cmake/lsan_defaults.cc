// LeakSanitizer's settings for every program of a sanitizer build (each
// test executable and orvel itself, which the end-to-end tests start with
// an environment of their own): linked into each of them by
// cmake/orvel.cmake when the build has AddressSanitizer.
#include <sanitizer/lsan_interface.h>

// The check skips threads' thread-local storage: in a process whose threads
// run libraries opened at run time (the window toolkit's own threads, the
// HTTP server module's), scanning it faults ("Tracer caught signal 11") and
// the check dies. Stacks, registers and globals are still scanned.
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }

// What is left unreported. Nothing of the program's own is listed.
extern "C" const char* __lsan_default_suppressions() {
  return
    // The window toolkit: GTK, GLib, fontconfig, D-Bus and the web engine start
    // threads of their own when a window opens and keep them running, never
    // joined, until the process ends; what those threads and the toolkit's
    // caches hold is still allocated at exit and would read as leaked.
    "leak:libglib-2.0.so\n"
    "leak:libgobject-2.0.so\n"
    "leak:libgio-2.0.so\n"
    "leak:libgtk-3.so\n"
    "leak:libgdk-3.so\n"
    "leak:libfontconfig.so\n"
    "leak:libdbus-1.so\n"
    "leak:libwebkit2gtk-4.1.so\n"
    "leak:libjavascriptcoregtk-4.1.so\n"
    // The loader's own records of the libraries opened at run time (the
    // toolkit, the HTTP server module, the lazily opened libraries), kept for
    // the life of the process.
    "leak:_dl_map_object_deps\n"
    "leak:_dl_resize_dtv\n"
    "leak:add_to_global_resize\n"
    // The text of each thread's last loader error (dlerror), which the C
    // library keeps per thread until that thread's next call.
    "leak:_dlerror_run\n"
    // What the system's libraries keep per thread (libcrypto's error queue and
    // the like) is reachable only through thread-local storage, which the
    // check does not scan (above).
    "leak:libcrypto.so\n"
    "leak:libssl.so\n"
    "leak:libcurl.so\n";
}
