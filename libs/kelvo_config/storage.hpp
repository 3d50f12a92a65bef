// Storage, memory and analytics settings of config.toml: [sessions] (the
// thread store, with two database stores), [memories] (with the Honcho
// memory service), [knowledge] and [analytics].
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo_config/toml_record.hpp"

namespace kelvo_config {

// [sessions.postgres] and [sessions.mysql].
struct DatabaseSessionConfig {
  std::optional<std::string> database_url;  // secret: printed as "<redacted>"
  std::optional<std::string> database_url_env;
  std::optional<std::string> tenant_id;
  std::optional<std::string> tenant_id_env;
  std::optional<std::uint32_t> max_connections;
  friend bool operator==(const DatabaseSessionConfig&, const DatabaseSessionConfig&) = default;
};
constexpr auto toml_record(TomlTag<DatabaseSessionConfig>) {
  using T = DatabaseSessionConfig;
  return toml_table<T>("DatabaseSessionConfig", toml_field("database_url", &T::database_url),
                       toml_field("database_url_env", &T::database_url_env), toml_field("tenant_id", &T::tenant_id),
                       toml_field("tenant_id_env", &T::tenant_id_env),
                       toml_field("max_connections", &T::max_connections));
}
using PostgresSessionConfig = DatabaseSessionConfig;
using MysqlSessionConfig = DatabaseSessionConfig;

// "jsonl": the file-based thread store.
std::string default_session_store();

// [sessions]; its default record is the same as an empty table.
struct SessionsConfig {
  std::string store = default_session_store();
  std::optional<PostgresSessionConfig> postgres;
  std::optional<MysqlSessionConfig> mysql;

  static SessionsConfig default_record();

  friend bool operator==(const SessionsConfig&, const SessionsConfig&) = default;
};
constexpr auto toml_record(TomlTag<SessionsConfig>) {
  using T = SessionsConfig;
  return toml_table<T>("SessionsConfig", toml_field("store", &T::store), toml_field("postgres", &T::postgres),
                       toml_field("mysql", &T::mysql));
}

// [memories.honcho].
struct HonchoMemoriesConfig {
  std::optional<std::string> base_url;
  std::optional<std::string> workspace_id;
  std::optional<std::string> peer_id;
  std::optional<std::string> session_id;
  std::optional<std::string> api_key_env;
  friend bool operator==(const HonchoMemoriesConfig&, const HonchoMemoriesConfig&) = default;
};
constexpr auto toml_record(TomlTag<HonchoMemoriesConfig>) {
  using T = HonchoMemoriesConfig;
  return toml_table<T>("HonchoMemoriesConfig", toml_field("base_url", &T::base_url),
                       toml_field("workspace_id", &T::workspace_id), toml_field("peer_id", &T::peer_id),
                       toml_field("session_id", &T::session_id), toml_field("api_key_env", &T::api_key_env));
}

// [memories].
struct MemoriesConfig {
  std::optional<std::string> backend;
  std::optional<std::string> store_path;
  std::optional<std::string> embedding_provider;
  std::optional<std::string> embedding_model;
  bool project_enabled = true;
  bool global_enabled = false;
  bool include_global_with_project = false;
  std::optional<HonchoMemoriesConfig> honcho;

  // Embeddings "openai" / "text-embedding-3-large"; an empty table has none.
  static MemoriesConfig default_record();

  friend bool operator==(const MemoriesConfig&, const MemoriesConfig&) = default;
};
constexpr auto toml_record(TomlTag<MemoriesConfig>) {
  using T = MemoriesConfig;
  return toml_table<T>("MemoriesConfig", toml_field("backend", &T::backend), toml_field("store_path", &T::store_path),
                       toml_field("embedding_provider", &T::embedding_provider),
                       toml_field("embedding_model", &T::embedding_model),
                       toml_field("project_enabled", &T::project_enabled),
                       toml_field("global_enabled", &T::global_enabled),
                       toml_field("include_global_with_project", &T::include_global_with_project),
                       toml_field("honcho", &T::honcho));
}

// [knowledge].
struct KnowledgeConfig {
  std::optional<std::string> backend;
  std::optional<std::string> store_path;
  bool enabled = true;
  bool recall = true;
  std::optional<std::uint64_t> recall_limit;
  friend bool operator==(const KnowledgeConfig&, const KnowledgeConfig&) = default;
};
constexpr auto toml_record(TomlTag<KnowledgeConfig>) {
  using T = KnowledgeConfig;
  return toml_table<T>("KnowledgeConfig", toml_field("backend", &T::backend), toml_field("store_path", &T::store_path),
                       toml_field("enabled", &T::enabled), toml_field("recall", &T::recall),
                       toml_field("recall_limit", &T::recall_limit));
}

// "full_path".
std::string default_workspace_labels();

// [analytics]; its default record is the same as an empty table.
struct AnalyticsConfig {
  bool enabled = true;
  std::optional<std::string> store;
  // "full_path", "hashed" or "basename_only"; the analytics store checks it.
  std::string workspace_labels = default_workspace_labels();
  std::uint32_t retention_days = 0;  // 0 keeps every record

  static AnalyticsConfig default_record();

  friend bool operator==(const AnalyticsConfig&, const AnalyticsConfig&) = default;
};
constexpr auto toml_record(TomlTag<AnalyticsConfig>) {
  using T = AnalyticsConfig;
  return toml_table<T>("AnalyticsConfig", toml_field("enabled", &T::enabled), toml_field("store", &T::store),
                       toml_field("workspace_labels", &T::workspace_labels),
                       toml_field("retention_days", &T::retention_days));
}

}  // namespace kelvo_config
