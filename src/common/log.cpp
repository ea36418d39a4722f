// The process-wide logger: its levels from PAK_SLICER_LOG, records on standard error.
#include "common/log.hpp"

#include <fmt/format.h>
#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>

#include "common/text.hpp"

namespace pak::log {

namespace {

constexpr const char* kPattern = "[%Y-%m-%dT%H:%M:%S%z %l %n] %v";

// spdlog drops a value longer than this without a word.
constexpr std::size_t kMaxFilterLength = 512;

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \n\r\t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \n\r\t") - first + 1);
}

// Writes one warning record straight to the sinks, whatever the level filter says: the filter
// that would hide it is the one being complained about.
void force_warning(const std::string& text) {
  const auto logger = spdlog::default_logger();
  const spdlog::details::log_msg msg("pak_slicer", spdlog::level::warn, text);
  for (const auto& sink : logger->sinks()) {
    sink->log(msg);
    sink->flush();
  }
}

}  // namespace

std::vector<std::string> unknown_levels(std::string_view filter) {
  std::vector<std::string> unknown;
  // Split as spdlog's own parser does: entries at ',', an optional "target=" before the level,
  // blanks trimmed, the level name without regard to case.
  std::size_t start = 0;
  while (start <= filter.size()) {
    auto end = filter.find(',', start);
    if (end == std::string_view::npos) end = filter.size();
    const auto entry = filter.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    const auto eq = entry.find('=');
    const auto name = trimmed(eq == std::string_view::npos ? entry : entry.substr(eq + 1));
    std::string lower(name);
    for (auto& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (spdlog::level::from_str(lower) == spdlog::level::off && lower != "off")
      unknown.emplace_back(name);
  }
  return unknown;
}

void install() {
  spdlog::drop_all();
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_st>();
  auto logger = std::make_shared<spdlog::logger>("", sink);
  logger->set_pattern(kPattern);
  logger->set_level(spdlog::level::err);
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::err);
  const char* value = std::getenv(kEnvVar);
  if (value == nullptr) return;
  const std::string_view filter(value);
  if (filter.size() > kMaxFilterLength) {
    force_warning(
        fmt::format("{} is longer than {} bytes and is ignored", kEnvVar, kMaxFilterLength));
    return;
  }
  spdlog::cfg::helpers::load_levels(value);
  const auto unknown = unknown_levels(filter);
  if (unknown.empty()) return;
  std::string names;
  for (const auto& name : unknown) names += (names.empty() ? "" : ", ") + quote(name);
  force_warning(fmt::format(
      "{}: unknown level{} {} ignored (known: trace, debug, info, warn, error, critical, off)",
      kEnvVar, unknown.size() == 1 ? "" : "s", names));
}

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  if (auto existing = spdlog::get(target)) return existing;
  auto def = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(target, def->sinks().begin(), def->sinks().end());
  // Applies the level configured for this name (or the global one) and the registry's formatter,
  // and registers the logger; registering it a second time would throw.
  spdlog::initialize_logger(logger);
  logger->set_pattern(kPattern);
  return logger;
}

}  // namespace pak::log
