// Where this checkout and its build tree keep what the tests start and read:
// the programs and modules built beside them, scripts, fixtures, the locale
// files, the folders the end-to-end tests install into and write to. They
// come from one file CMake generates (build_paths.cpp in the build tree),
// not from the test programs' compile flags: a second checkout of the
// repository then compiles every test file as the first one did, and its
// compiler cache has them already.
#pragma once

namespace build_paths {

// The path CMake gave this name (the names are those of
// tests/CMakeLists.txt's table, e.g. "CH_SCRIPTED_HELPER"); a name the build
// has no path for stops the program with a message that says so.
const char* get(const char* name);

// Whether this build has a path of that name (a program or module it
// builds only in some configurations).
bool has(const char* name);

} // namespace build_paths
