// The process-wide leveled logger: records go to standard error, errors only unless the
// PAK_SLICER_LOG variable says otherwise ("warn", "info", "quillfen_dat::archive=warn", ...).
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pak::log {

// The name of the environment variable holding the level filter.
inline constexpr const char* kEnvVar = "PAK_SLICER_LOG";

// Installs the standard-error logger at level "err" and applies the variable's levels. Call once,
// before anything logs; calling again re-reads the variable. Entries whose level name is unknown
// are ignored, and one warning record on standard error names them (shown whatever the filter).
void install();

// The level names in a filter value ("warn", "a=info,b=loud", ...) that are not levels, as
// written (trimmed), in order.
std::vector<std::string> unknown_levels(std::string_view filter);

// The logger for a target such as "quillfen_dat::archive": shares the default logger's sink and
// takes the level the variable gives that target (or the global one).
std::shared_ptr<spdlog::logger> get(const std::string& target);

}  // namespace pak::log
