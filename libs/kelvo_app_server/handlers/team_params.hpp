// Params of the team methods (camelCase keys), as the method table decodes
// them before a team handler runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/teams.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_app_server {

struct TeamListParams {
  std::optional<std::uint64_t> limit;
  friend bool operator==(const TeamListParams&, const TeamListParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamListParams>) {
  return kelvo_base::record<TeamListParams>("TeamListParams",
                                            kelvo_base::field("limit", &TeamListParams::limit).skip_if_absent());
}

struct TeamStartMemberParams {
  std::string name;
  std::optional<std::string> model;
  std::optional<std::string> model_provider;
  friend bool operator==(const TeamStartMemberParams&, const TeamStartMemberParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamStartMemberParams>) {
  using kelvo_base::field;
  using P = TeamStartMemberParams;
  return kelvo_base::record<P>("TeamStartMemberParams", field("name", &P::name),
                               field("model", &P::model).skip_if_absent(),
                               field("modelProvider", &P::model_provider).skip_if_absent());
}

struct TeamStartParams {
  std::optional<std::string> lead_thread_id;
  std::optional<kelvo_api::teams::AgentTeamDisplayMode> display_mode;
  std::vector<TeamStartMemberParams> members;
  friend bool operator==(const TeamStartParams&, const TeamStartParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamStartParams>) {
  using kelvo_base::field;
  using P = TeamStartParams;
  return kelvo_base::record<P>("TeamStartParams", field("leadThreadId", &P::lead_thread_id).skip_if_absent(),
                               field("displayMode", &P::display_mode).skip_if_absent(),
                               field("members", &P::members).with_default());
}

struct TeamCleanupParams {
  std::string team_id;
  bool force = false;
  friend bool operator==(const TeamCleanupParams&, const TeamCleanupParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamCleanupParams>) {
  using kelvo_base::field;
  using P = TeamCleanupParams;
  return kelvo_base::record<P>("TeamCleanupParams", field("teamId", &P::team_id),
                               field("force", &P::force).with_default());
}

struct TeamMemberFocusParams {
  std::string team_id;
  std::string member_id;
  friend bool operator==(const TeamMemberFocusParams&, const TeamMemberFocusParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamMemberFocusParams>) {
  using kelvo_base::field;
  using P = TeamMemberFocusParams;
  return kelvo_base::record<P>("TeamMemberFocusParams", field("teamId", &P::team_id),
                               field("memberId", &P::member_id));
}

struct TeamMemberStartParams {
  std::string team_id;
  std::string name;
  std::optional<std::string> model;
  std::optional<std::string> model_provider;
  friend bool operator==(const TeamMemberStartParams&, const TeamMemberStartParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamMemberStartParams>) {
  using kelvo_base::field;
  using P = TeamMemberStartParams;
  return kelvo_base::record<P>("TeamMemberStartParams", field("teamId", &P::team_id), field("name", &P::name),
                               field("model", &P::model).skip_if_absent(),
                               field("modelProvider", &P::model_provider).skip_if_absent());
}

struct TeamMemberMessageParams {
  std::string team_id;
  std::string member_id;
  std::string text;
  std::optional<std::string> expected_turn_id;  // read, not compared
  friend bool operator==(const TeamMemberMessageParams&, const TeamMemberMessageParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamMemberMessageParams>) {
  using kelvo_base::field;
  using P = TeamMemberMessageParams;
  return kelvo_base::record<P>("TeamMemberMessageParams", field("teamId", &P::team_id),
                               field("memberId", &P::member_id), field("text", &P::text),
                               field("expectedTurnId", &P::expected_turn_id).skip_if_absent());
}

struct TeamMemberInterruptParams {
  std::string team_id;
  std::string member_id;
  std::optional<std::string> turn_id;  // read, not compared
  friend bool operator==(const TeamMemberInterruptParams&, const TeamMemberInterruptParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamMemberInterruptParams>) {
  using kelvo_base::field;
  using P = TeamMemberInterruptParams;
  return kelvo_base::record<P>("TeamMemberInterruptParams", field("teamId", &P::team_id),
                               field("memberId", &P::member_id), field("turnId", &P::turn_id).skip_if_absent());
}

}  // namespace kelvo_app_server
