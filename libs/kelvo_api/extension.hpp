// The extension contract: everything the runtime uses beyond its core
// (model providers, tools, agent backends, runners, forks, stores, sinks,
// palette sources, ...) reaches it through an extension, which describes
// itself with a manifest and, when installed, registers its services into
// the registry builder (registry.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "kelvo_api/extension_manifest.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_api::events {
struct EventEnvelope;
enum class EventKind : std::uint8_t;
}  // namespace kelvo_api::events

namespace kelvo_api::extension {

class ExtensionRegistryBuilder;

// One extension. Built-in extensions are installed as plain values, others
// as shared handles; the builder treats both the same and keeps neither.
class KelvoExtension {
 public:
  virtual ~KelvoExtension() = default;

  // A new manifest; it may be built afresh on each call and depend on the
  // extension's configuration. The builder asks for it once per install.
  virtual ExtensionManifest manifest() const = 0;
  // Registers the extension's services through the builder's register
  // operations. Throws kelvo_base::Error; whatever was registered before
  // the failure stays in the builder.
  virtual void install(ExtensionRegistryBuilder& builder) const = 0;
};

// Receives every runtime event. Shared by the runtime's event tasks and
// called concurrently: implementations must be thread-safe. The id must be
// cheap and free of side effects (the registry asks for it often).
class EventSink {
 public:
  virtual ~EventSink() = default;

  // For example "usage-analytics".
  virtual std::string id() const = 0;
  // Handles one event; the envelope is shared read-only. Throws
  // kelvo_base::Error. Cancellable at its suspension points.
  virtual kelvo_base::Task<void> handle_event(std::shared_ptr<const events::EventEnvelope> envelope) = 0;
  // Whether events of this kind are handed to the sink at all; asked once
  // per kind when the runtime starts. A sink that reads few kinds says so,
  // and the many others (streamed deltas among them) are never copied and
  // queued for it. Default: every kind.
  virtual bool wants(events::EventKind kind) const {
    (void)kind;
    return true;
  }

  // What a flush does with what is still unwritten at its deadline: keeps
  // it for later, or (the process is about to end) gives it up, saying
  // what was lost, so that nothing waits for it past the deadline.
  enum class AtDeadline : std::uint8_t { Keep, GiveUp };
  // Completes true once everything handed to handle_event so far is
  // written where it outlives the process (a store's rows committed);
  // false at `deadline`, until which a busy store may be tried again. A
  // sink whose handling is its write has nothing more to do: the default.
  virtual kelvo_base::Task<bool> flush(std::chrono::steady_clock::time_point deadline, AtDeadline at_deadline) {
    (void)deadline;
    (void)at_deadline;
    co_return true;
  }
  // Told as a settle begins, before the queued events are handed over: a
  // flush with `deadline` follows, and a write that waits for a busy store
  // may be tried again until then.
  virtual void flushing_until(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
};

}  // namespace kelvo_api::extension
