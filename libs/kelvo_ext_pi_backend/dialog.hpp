// Pi's extension-UI requests: one-way ones become user-interface actions;
// those Pi waits on (select, confirm, input, editor) become dialogs, shown
// to the user one at a time as a question with the id "answer".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_api/backend.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_ext_pi_backend {

std::optional<kelvo_api::backend::BackendUiAction> ui_action(const kelvo_base::Json& message);

struct Dialog {
  struct Select {
    std::vector<std::string> options;
  };
  struct Confirm {};
  struct Input {
    std::string placeholder;
    std::string prefill;
    bool multiline = false;
  };

  std::string id;
  std::string title;
  std::variant<Select, Confirm, Input> kind;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // Throws "Pi extension dialog is missing its ID" or "unsupported Pi
  // extension dialog". `now` is when the request arrived.
  static Dialog parse(const kelvo_base::Json& message, std::chrono::steady_clock::time_point now);
  kelvo_api::backend::BackendEvent event() const;
  // The answer object for Pi (without "type"); none cancels the dialog.
  kelvo_base::Json response(const std::optional<std::string>& answer) const;
  bool expired(std::chrono::steady_clock::time_point now) const { return deadline && now >= *deadline; }
};

}  // namespace kelvo_ext_pi_backend
