// Owners for the libobs allocations that obs.hpp has no wrapper for: text
// that libobs hands over to be freed with bfree, and a properties object.
#pragma once

#include <obs.h>

#include <memory>

namespace ch {

struct BFree {
    void operator()(void* memory) const { bfree(memory); }
};

// Text that libobs allocated for the caller (obs_module_file,
// os_get_executable_path_ptr and the like).
using BString = std::unique_ptr<char, BFree>;

// A list of texts that libobs allocated as one block, ended by a null
// (obs_frontend_get_scene_collections and the like).
using BStringList = std::unique_ptr<char*, BFree>;

struct PropertiesDestroy {
    void operator()(obs_properties_t* properties) const { obs_properties_destroy(properties); }
};

using OBSPropertiesAutoDestroy = std::unique_ptr<obs_properties_t, PropertiesDestroy>;

} // namespace ch
