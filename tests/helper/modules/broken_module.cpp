// Stand-ins for a damaged installation of the helper's HTTP module, each built as a module file of its own:
// CH_BROKEN_UNRESOLVED (this build's identity, but it needs a symbol that nothing defines, as a module built
// against another version of a system library does) or CH_BROKEN_OTHER_BUILD (complete, but carrying the
// identity of another build).
#include "helper_build.hpp"

#define CH_EXPORT extern "C" __attribute__((visibility("default")))

#if defined(CH_BROKEN_UNRESOLVED)
extern "C" void* ch_symbol_nothing_defines(const void*);
CH_EXPORT const char* ch_helper_module_build() {
    return CH_HELPER_BUILD_IDENTITY;
}
CH_EXPORT void* ch_helper_new_http_responder(const void* answerer) {
    return ch_symbol_nothing_defines(answerer);
}
#elif defined(CH_BROKEN_OTHER_BUILD)
CH_EXPORT const char* ch_helper_module_build() {
    return "0.0.1-another-build";
}
CH_EXPORT void* ch_helper_new_http_responder(const void*) {
    return nullptr;
}
#endif
