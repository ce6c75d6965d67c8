// Marks the entry point of one of the helper's modules (helper_modules.hpp): the one symbol a module
// exports; everything else in it is hidden.
#pragma once

#define CH_HELPER_MODULE_ENTRY __attribute__((visibility("default")))
