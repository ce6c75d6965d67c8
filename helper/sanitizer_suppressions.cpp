// ThreadSanitizer cannot see the synchronisation inside libraries that were built without it, such as
// Debian's compiled cpp-httplib, or GLib and libsecret (the credential store's Secret Service client, with
// GDBus's worker thread): their one-time initialisations and their own locking look like races. In a
// ThreadSanitizer build, accesses that such a library makes through intercepted calls are not checked; the
// helper's own code, including the request handlers that the library calls, still is. The same list serves
// the backend simulator and the helper's test programs (their HTTP client is that cpp-httplib too).
#if defined(__SANITIZE_THREAD__)
#define CH_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CH_THREAD_SANITIZER 1
#endif
#endif

#ifdef CH_THREAD_SANITIZER
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n"
           "called_from_lib:libglib-2.0.so\n"
           "called_from_lib:libgio-2.0.so\n"
           "called_from_lib:libgobject-2.0.so\n"
           "called_from_lib:libsecret-1.so\n";
}
#endif
