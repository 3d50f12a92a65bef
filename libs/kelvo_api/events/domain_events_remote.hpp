// Domain event payloads of the remote access server and of a thread's remote
// runner session. snake_case keys; every record ends with "timestamp" and
// the rules of domain_events_tools.hpp hold.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::events::domain_events {

// "remote/serverStarted"
struct RemoteServerStarted {
  std::string listen_addr;                // the bound address
  std::vector<std::string> connect_urls;  // the addresses clients may use
  std::string token_preview;              // the access token's preview, for display
  kelvo_base::DateTime timestamp;
  friend bool operator==(const RemoteServerStarted&, const RemoteServerStarted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RemoteServerStarted>) {
  using kelvo_base::field;
  using E = RemoteServerStarted;
  return kelvo_base::record<E>("RemoteServerStarted", field("listen_addr", &E::listen_addr),
                               field("connect_urls", &E::connect_urls), field("token_preview", &E::token_preview),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "remote/serverStopped"
struct RemoteServerStopped {
  std::string listen_addr;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const RemoteServerStopped&, const RemoteServerStopped&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RemoteServerStopped>) {
  using kelvo_base::field;
  using E = RemoteServerStopped;
  return kelvo_base::record<E>("RemoteServerStopped", field("listen_addr", &E::listen_addr),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "remote/authFailed": a peer failed the handshake check. `remote_addr` is
// always written, null when the peer's address is unknown; the two client
// records below do the same.
struct RemoteAuthFailed {
  std::optional<std::string> remote_addr;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const RemoteAuthFailed&, const RemoteAuthFailed&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RemoteAuthFailed>) {
  using kelvo_base::field;
  using E = RemoteAuthFailed;
  return kelvo_base::record<E>("RemoteAuthFailed", field("remote_addr", &E::remote_addr),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "remote/clientConnected"
struct RemoteClientConnected {
  std::optional<std::string> remote_addr;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const RemoteClientConnected&, const RemoteClientConnected&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RemoteClientConnected>) {
  using kelvo_base::field;
  using E = RemoteClientConnected;
  return kelvo_base::record<E>("RemoteClientConnected", field("remote_addr", &E::remote_addr),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "remote/clientDisconnected"
struct RemoteClientDisconnected {
  std::optional<std::string> remote_addr;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const RemoteClientDisconnected&, const RemoteClientDisconnected&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RemoteClientDisconnected>) {
  using kelvo_base::field;
  using E = RemoteClientDisconnected;
  return kelvo_base::record<E>("RemoteClientDisconnected", field("remote_addr", &E::remote_addr),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// What setting and clearing a thread's runner destination publish: the
// destination's ids with kRunnerStateConfigured, or kLocalRunnerId as both
// ids with kRunnerStateLocalFallback; neither has a session.
inline constexpr std::string_view kRunnerStateConfigured = "configured";
inline constexpr std::string_view kRunnerStateLocalFallback = "local_fallback";
inline constexpr std::string_view kLocalRunnerId = "local";

// "runner.lifecycle": a thread's remote runner binding or session changed
// state. Not scoped to a thread.
struct RunnerLifecycle {
  std::string destination_id;
  std::string provider_id;
  std::string state;  // as the runner code names it
  std::optional<std::string> session_id;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const RunnerLifecycle&, const RunnerLifecycle&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnerLifecycle>) {
  using kelvo_base::field;
  using E = RunnerLifecycle;
  return kelvo_base::record<E>("RunnerLifecycle", field("destination_id", &E::destination_id),
                               field("provider_id", &E::provider_id), field("state", &E::state),
                               field("session_id", &E::session_id).skip_if_absent(),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

}  // namespace kelvo_api::events::domain_events
