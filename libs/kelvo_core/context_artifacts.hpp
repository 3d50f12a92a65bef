// Where the runtime keeps context artifacts (large tool outputs and context
// blocks the model pages through instead of reading whole).
//
// The thread store may offer a store of its own; otherwise the runtime's
// file-backed store serves a folder: the thread store's local thread root,
// with an "artifacts" folder between each thread's folder and its turn
// folders, or else the default folder below. Only the choice is made here so
// far; the file-backed store that serves the folder comes with the runtime's
// artifact operations.
#pragma once

#include <filesystem>
#include <optional>

#include "kelvo_api/artifacts.hpp"
#include "kelvo_config/env.hpp"

namespace kelvo_api::thread {
class ThreadStore;
}  // namespace kelvo_api::thread

namespace kelvo_core::context_artifacts {

// KELVO_DATA_DIR joined with "context-artifacts" when that variable is set
// (even to an empty value); else HOME/.kelvo/context-artifacts when HOME is
// set; else the relative ".kelvo/context-artifacts".
std::filesystem::path default_context_artifact_dir(const kelvo_config::EnvLookup& env = kelvo_config::process_env());

struct ContextArtifactPlacement {
  // The thread store's own store; when present the two fields below are not
  // used.
  std::optional<kelvo_api::artifacts::ContextArtifactStore> thread_store_own;
  std::filesystem::path root;        // the folder the file-backed store serves
  bool thread_store_layout = false;  // root is the thread store's thread root
};

// The thread store's own store when it offers one; else its local thread
// root (when not empty) with the thread-store layout; else the default
// folder. `store` may be null (a runtime without a thread store).
ContextArtifactPlacement choose_context_artifact_placement(const kelvo_api::thread::ThreadStore* store,
                                                           const kelvo_config::EnvLookup& env =
                                                               kelvo_config::process_env());

}  // namespace kelvo_core::context_artifacts
