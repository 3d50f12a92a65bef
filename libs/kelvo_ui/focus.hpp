#pragma once

#include <cstdint>
#include <memory>

namespace kelvo_ui {

class Window;
using FocusId = std::uint64_t;

// A keyboard focus target, kept by its owner across frames and given to
// the element that tracks it. Copies share the same focus.
class FocusHandle {
 public:
  struct State {
    FocusId id = 0;
    bool tab_stop = false;
    int tab_index = 0;
  };

  FocusHandle();
  FocusId id() const { return state_->id; }
  // A tab stop takes part in focus_next/focus_prev, ordered by tab index
  // and then by drawing order.
  FocusHandle& tab_stop(bool v) {
    state_->tab_stop = v;
    return *this;
  }
  FocusHandle& tab_index(int v) {
    state_->tab_index = v;
    return *this;
  }
  bool is_tab_stop() const { return state_->tab_stop; }

  bool is_focused(const Window& window) const;
  // True when the focused element is this one's element or inside it.
  bool contains_focused(const Window& window) const;
  void focus(Window& window) const;

  friend bool operator==(const FocusHandle& a, const FocusHandle& b) { return a.id() == b.id(); }
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelvo_ui
