// The plug-in's lines in the OBS log, each prefixed "[CH Probe] ". The format
// must be a string literal.
#pragma once

#include <util/base.h>

#define CH_LOG(level, ...) blog(level, "[CH Probe] " __VA_ARGS__)
