/*
 * Fingerprints a workflow script by hashing its bytes, so any edit changes the fingerprint.
 */
#include "kelvo_dynamic_workflows/approval.hpp"

#include "kelvo_base/sha256.hpp"

namespace kelvo_dynamic_workflows::approval {

std::string workflow_script_hash(std::string_view script) { return kelvo_base::hex_sha256(script); }

}  // namespace kelvo_dynamic_workflows::approval
