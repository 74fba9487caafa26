// LeakSanitizer's settings for every program of a sanitizer build (each
// test executable and orvel itself, which the end-to-end tests start with
// an environment of their own): linked into each of them by
// cmake/orvel.cmake when the build has AddressSanitizer.
#include <sanitizer/lsan_interface.h>

// The check skips threads' thread-local storage: in a process whose threads
// run libraries opened at run time (the window toolkit's own threads, the
// HTTP server module's), scanning it faults ("Tracer caught signal 11") and
// the check dies. Stacks, registers and globals are still scanned.
//
// Each allocation's stack is taken whole (the slow unwinder), not by
// following frame pointers: the system's libraries are built without them,
// so the quick way stops at their first frame (libcrypto's CRYPTO_zalloc,
// for all that libcrypto allocates), and the suppressions below, which
// name the functions that allocate per-thread state, could not tell it
// from a handle the program itself forgets. It makes a sanitizer build's
// tests two to three times slower.
extern "C" const char* __lsan_default_options() { return "use_tls=0:fast_unwind_on_malloc=0"; }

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
    // What libcrypto keeps per thread is reachable only through thread-local
    // storage, which the check does not scan (above); libcurl asks it not to
    // free the main thread's at exit. Named by the functions that make it, so
    // that whatever else libcrypto, libssl or libcurl allocate for the
    // program (a context, a connection, a handle) is still reported when
    // the program forgets it:
    // - the thread's error queue (made by any ERR_ function, the first
    //   time the thread reports or marks an error) and the texts it holds;
    "leak:^ERR_\n"
    // - the thread's two random generators, made at its first draw of
    //   random bytes (RAND_bytes, RAND_priv_bytes; a TLS handshake, a new
    //   SSL_CTX, a multipart form's boundary).
    "leak:RAND_get0_public\n"
    "leak:RAND_get0_private\n";
}
