#include "common/log.hpp"

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>

namespace pak::log {

void install() {
  spdlog::drop_all();
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_st>();
  auto logger = std::make_shared<spdlog::logger>("", sink);
  logger->set_pattern("[%Y-%m-%dT%H:%M:%S%z %l %n] %v");
  logger->set_level(spdlog::level::err);
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::err);
  if (const char* value = std::getenv(kEnvVar)) spdlog::cfg::helpers::load_levels(value);
}

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  if (auto existing = spdlog::get(target)) return existing;
  auto def = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(target, def->sinks().begin(), def->sinks().end());
  // Applies the level configured for this name (or the global one) and the registry's formatter,
  // and registers the logger; registering it a second time would throw.
  spdlog::initialize_logger(logger);
  logger->set_pattern("[%Y-%m-%dT%H:%M:%S%z %l %n] %v");
  return logger;
}

}  // namespace pak::log
