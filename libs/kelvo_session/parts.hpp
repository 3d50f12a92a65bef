// Small records of a desktop tab's view state that the UI's owners build
// themselves: the team list's rows and the model control's details.
#pragma once

#include <string>
#include <vector>

namespace kelvo_session {

struct NativeTeamMember {
  std::string member_id;
  std::string label;  // the member's name, " · " and its status
  bool focused = false;
  friend bool operator==(const NativeTeamMember&, const NativeTeamMember&) = default;
};

// The desktop's model control: the model's name, the effort and, while a
// picker page lists efforts, the efforts offered.
struct NativeModelDetails {
  std::string model;
  std::string effort;
  std::vector<std::string> efforts;
  friend bool operator==(const NativeModelDetails&, const NativeModelDetails&) = default;
};

}  // namespace kelvo_session
