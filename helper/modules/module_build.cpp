// The build identity each module answers to the program that loads it (helper_modules.hpp).
#include "helper_build.hpp"
#include "module_entry.hpp"

extern "C" CH_HELPER_MODULE_ENTRY const char* ch_helper_module_build() {
    return CH_HELPER_BUILD_IDENTITY;
}
