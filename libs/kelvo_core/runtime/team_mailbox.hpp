// The one text form in which team mail reaches a model.
#pragma once

#include <string>
#include <vector>

#include "kelvo_api/teams.hpp"

namespace kelvo_core::runtime::team_mailbox {

// One block per message ("Message Type: ...\nTask name: ...\nSender:
// ...\nPayload:\n<text>"), joined by an empty line; "" for none. Paths come
// from the team's members: an unknown recipient is "/root/<id>", an unknown
// or absent sender "/root".
std::string format_mailbox_messages(const kelvo_api::teams::TeamState& team,
                                    const std::vector<kelvo_api::teams::TeamMailboxMessage>& messages);

}  // namespace kelvo_core::runtime::team_mailbox
