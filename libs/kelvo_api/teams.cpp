#include "kelvo_api/teams.hpp"

#include <utility>

#include "kelvo_base/uuid.hpp"

namespace kelvo_api::teams {

void TeamState::push_mailbox_message(std::optional<std::string> from_member_id, std::string to_member_id,
                                     TeamMailboxMessageKind kind, std::string text) {
  TeamMailboxMessage message;
  message.id = kelvo_base::new_uuid_v4();
  message.team_id = id;
  message.from_member_id = std::move(from_member_id);
  message.to_member_id = std::move(to_member_id);
  message.kind = kind;
  message.text = std::move(text);
  message.delivered = false;
  message.timestamp = kelvo_base::DateTime::now_utc();
  mailbox.push_back(std::move(message));
}

}  // namespace kelvo_api::teams
