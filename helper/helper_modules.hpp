// The parts of the helper that only some runs need, built as modules installed beside the helper program
// and loaded when first needed: the overlay's HTTP layer (overlay_http.hpp), at the first request, and the
// integration mode (integration_session.hpp). A build without modules (CH_HELPER_MODULES off) links both
// into the program instead; the callers see no difference.
#pragma once

#include <memory>

#include "integration_session.hpp"
#include "overlay_http.hpp"

namespace helper {

// Each loads its module (once: a module stays loaded until the process ends) and calls its entry point.
// They throw std::runtime_error "helper_module_unavailable: <file>: <reason>" when the module cannot be
// loaded, and otherwise pass on what the entry point throws.
std::unique_ptr<HttpResponder> new_http_responder(const HttpAnswerer& answerer);
std::unique_ptr<IntegrationSession> new_integration_session(IntegrationSessionContext context);

} // namespace helper
