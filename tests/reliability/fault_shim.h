// The environment that preloads the fault shim (fault_shim.cpp) into a real
// quorvane, with its settings.
#pragma once

#include <cstdlib>
#include <map>
#include <string>

namespace gttest {

inline std::map<std::string, std::string> WithFaultShim(
    std::map<std::string, std::string> env, const std::map<std::string, std::string>& settings) {
  env["LD_PRELOAD"] = GT_FAULT_SHIM;
  // The preloaded library comes ahead of a sanitized build's runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  for (const auto& [name, value] : settings) env[name] = value;
  return env;
}

}  // namespace gttest
