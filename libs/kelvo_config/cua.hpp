// Computer-use settings ([cua]) and saved agent-node profiles
// ([[agent_nodes]]) of config.toml.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_config/toml_record.hpp"

namespace kelvo_config {

// The program used for backend "runner" when `program` is absent.
inline constexpr std::string_view kDefaultCuaProgram = "/opt/kelvo-cua/bin/cua-call";

// "runner" hands each call to `program`; "local-macos" is served by the
// driver inside the macOS command-line program.
enum class CuaBackend : std::uint8_t { Runner, LocalMacos };
constexpr auto json_enum(kelvo_base::JsonTag<CuaBackend>) {
  return kelvo_base::enum_names<CuaBackend>("CuaBackend",
                                            {{CuaBackend::Runner, "runner"}, {CuaBackend::LocalMacos, "local-macos"}});
}

// [cua]: the only section that refuses keys it does not list, so that a
// misspelt limit is not silently ignored.
struct CuaConfig {
  bool enabled = false;
  CuaBackend backend = CuaBackend::Runner;
  std::optional<std::string> program;
  std::uint64_t timeout_ms = 45000;
  std::uint32_t max_image_dimension = 1280;  // 0 keeps the native size
  bool allow_existing_browser_profile = false;

  // Throws kelvo_base::Error with the first failed check's message. The
  // computer-use extension calls it; loading does not.
  void validate() const;

  friend bool operator==(const CuaConfig&, const CuaConfig&) = default;
};
constexpr auto toml_record(TomlTag<CuaConfig>) {
  using T = CuaConfig;
  return toml_table<T>("CuaConfig", toml_field("enabled", &T::enabled), toml_field("backend", &T::backend),
                       toml_field("program", &T::program), toml_field("timeout_ms", &T::timeout_ms),
                       toml_field("max_image_dimension", &T::max_image_dimension),
                       toml_field("allow_existing_browser_profile", &T::allow_existing_browser_profile))
      .deny_unknown_keys();
}

// One [[agent_nodes]] element: a remote agent node the system can connect to.
struct AgentNodeProfile {
  std::string name;
  std::string address;
  std::string fingerprint;  // of the node's certificate; a connection must match it
  std::optional<std::string> token_env;
  friend bool operator==(const AgentNodeProfile&, const AgentNodeProfile&) = default;
};
constexpr auto toml_record(TomlTag<AgentNodeProfile>) {
  using T = AgentNodeProfile;
  return toml_table<T>("AgentNodeProfile", toml_field("name", &T::name).required_key(),
                       toml_field("address", &T::address).required_key(),
                       toml_field("fingerprint", &T::fingerprint).required_key(),
                       toml_field("token_env", &T::token_env));
}

}  // namespace kelvo_config
