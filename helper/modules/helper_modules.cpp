#include "helper_modules.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "helper_build.hpp"

#ifdef CH_HELPER_MODULES
#include <climits>
#include <mutex>
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace helper {

const char* helper_build_identity() {
    return CH_HELPER_BUILD_IDENTITY;
}

#ifdef CH_HELPER_MODULES

namespace {

// The directory of the running program: the modules are installed beside it. Never the working
// directory: a module found there would be whatever the folder the helper was started in holds.
std::string program_directory() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path || path[0] != '/') {
        throw ModuleUnavailable("(all)", "the program's own path is unknown");
    }
    const std::string program(path, static_cast<std::size_t>(n));
    return program.substr(0, program.rfind('/'));
}

// The entry point `symbol` of the module file `file` beside the program, loading the module the first time.
void* module_entry(const char* file, const char* symbol) {
    static std::mutex lock;
    const std::lock_guard<std::mutex> guard(lock);
    const std::string path = program_directory() + "/" + file;
    // Every symbol bound now, so that one missing from the system fails the load, not a later call; the
    // module's own symbols stay out of the global scope. A module once loaded stays loaded, a refused one
    // too: unloading runs its destructors and may unload libraries it brought in while something still
    // refers to them.
    void* const module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* reason = ::dlerror();
        throw ModuleUnavailable(file, reason ? reason : "unknown");
    }
    using BuildIdentity = const char* (*)();
    const auto identity = reinterpret_cast<BuildIdentity>(::dlsym(module, "ch_helper_module_build"));
    if (!identity) {
        throw ModuleUnavailable(file, "no build identity: not a module of this helper");
    }
    const char* theirs = identity();
    if (!theirs || std::strcmp(theirs, helper_build_identity()) != 0) {
        throw ModuleUnavailable(file, std::string("from another build (") + (theirs ? theirs : "none") +
                                          ", this helper is " + helper_build_identity() + ")");
    }
    void* entry = ::dlsym(module, symbol);
    if (!entry) {
        throw ModuleUnavailable(file, std::string("no ") + symbol);
    }
    return entry;
}

template <typename Entry> Entry entry_of(const char* file, const char* symbol) {
    return reinterpret_cast<Entry>(module_entry(file, symbol));
}

} // namespace

std::unique_ptr<HttpResponder> new_http_responder(const HttpAnswerer& answerer) {
    const auto entry = entry_of<decltype(&ch_helper_new_http_responder)>(CH_HELPER_HTTP_MODULE,
                                                                         "ch_helper_new_http_responder");
    return std::unique_ptr<HttpResponder>(entry(&answerer));
}

std::unique_ptr<IntegrationSession> new_integration_session(IntegrationSessionContext context) {
    const auto entry = entry_of<decltype(&ch_helper_new_integration_session)>(
        CH_HELPER_INTEGRATION_MODULE, "ch_helper_new_integration_session");
    return std::unique_ptr<IntegrationSession>(entry(&context));
}

#else

std::unique_ptr<HttpResponder> new_http_responder(const HttpAnswerer& answerer) {
    return std::unique_ptr<HttpResponder>(ch_helper_new_http_responder(&answerer));
}

std::unique_ptr<IntegrationSession> new_integration_session(IntegrationSessionContext context) {
    return std::unique_ptr<IntegrationSession>(ch_helper_new_integration_session(&context));
}

#endif

} // namespace helper
