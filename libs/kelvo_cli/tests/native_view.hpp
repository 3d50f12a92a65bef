// Helpers of the tests that drive a desktop tab's headless surface: typed
// keys and waiting for a published view state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "kelvo_base/async/time.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_tui/app/surface.hpp"

namespace kelvo_cli_testing {

inline kelvo_term::Event native_key(char32_t ch, std::uint8_t modifiers = kelvo_term::kNone) {
  return kelvo_term::key(kelvo_term::KeyCode::character(ch), modifiers);
}

// Waits, at most 60 s, for a published view state that passes `ok`; null
// when none did.
inline kelvo_base::Task<kelvo_tui::app::SharedViewState> view_where(
    kelvo_base::WatchReceiver<kelvo_tui::app::SharedViewState>& view,
    std::function<bool(const kelvo_tui::app::NativeViewState&)> ok) {
  for (int i = 0; i < 6000; ++i) {
    if (kelvo_tui::app::SharedViewState state = *view.borrow_and_update(); state && ok(*state)) co_return state;
    auto pausing = kelvo_base::sleep(std::chrono::milliseconds(10));
    co_await std::move(pausing);
  }
  co_return nullptr;
}

}  // namespace kelvo_cli_testing
