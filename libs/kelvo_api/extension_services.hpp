// Service kinds that the registry keeps a list for but that nothing in the
// system registers yet (no register operation exists for them): checkpoint
// stores, interactive-region handlers and code-index providers. Each is an
// object whose first operation yields its id; the rest of their contracts
// comes with the subsystems that first use them. A manifest that declares
// one of these kinds fails the registry build, since nothing can register it.
#pragma once

#include <string>

namespace kelvo_api::extension {

class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;
  virtual std::string id() const = 0;
};

class InteractiveRegionHandler {
 public:
  virtual ~InteractiveRegionHandler() = default;
  virtual std::string id() const = 0;
};

class CodeIndexProvider {
 public:
  virtual ~CodeIndexProvider() = default;
  virtual std::string id() const = 0;
};

}  // namespace kelvo_api::extension
