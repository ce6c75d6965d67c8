// The parts of the helper that only some runs need, built as modules installed beside the helper program
// and loaded when first needed: the overlay's HTTP layer (overlay_http.hpp), at the first request, and the
// integration mode (integration_session.hpp). A build without modules (CH_HELPER_MODULES off) links both
// into the program instead; the callers see no difference.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "integration_session.hpp"
#include "overlay_http.hpp"

namespace helper {

// A module that cannot be used: absent, unloadable (every symbol it needs is bound when it is loaded, so a
// symbol missing from the system fails here, not at its first call), without its entry point, or from
// another build of the helper. what(): "helper_module_unavailable: <file>: <reason>".
class ModuleUnavailable : public std::runtime_error {
public:
    ModuleUnavailable(std::string file, const std::string& reason)
        : std::runtime_error("helper_module_unavailable: " + file + ": " + reason), file_(std::move(file)) {}

    const std::string& file() const { return file_; }

private:
    std::string file_;
};

// The build identity that this program and its modules carry (a module answers it from
// ch_helper_module_build): a module is only used by the build it was made with, as the two share C++
// types across the entry point.
const char* helper_build_identity();

// Each loads its module (once: a module stays loaded until the process ends) and calls its entry point.
// They throw ModuleUnavailable when the module cannot be used, and otherwise pass on what the entry point
// throws.
std::unique_ptr<HttpResponder> new_http_responder(const HttpAnswerer& answerer);
std::unique_ptr<IntegrationSession> new_integration_session(IntegrationSessionContext context);

} // namespace helper
