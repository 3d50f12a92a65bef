// Minimal stand-ins for runtime functions whose real bodies are still being
// written in another part of this library. Each is marked with the folder
// that owns it; the owner deletes its stand-in when the real one lands.

#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"

namespace kelvo_core::runtime {



}  // namespace kelvo_core::runtime
