// The frame-rate counter of the tab bar: how often the window redraws and
// the longest gap between redraws over the last half second, counted from
// its own renders (the bar is drawn in every frame).
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

namespace kelvo_desktop::model::fps {

using Instant = std::chrono::steady_clock::time_point;

struct Reading {
  std::string fps;    // "60 FPS", "— FPS" while idle
  std::string gap;    // "max 16.7ms", "Idle"
  std::string label;  // what assistive technology reads
  friend bool operator==(const Reading&, const Reading&) = default;
};

class Counter {
 public:
  // One render at `now`. True when the texts were refreshed: the owner then
  // (re)starts the one-second idle timer that calls idle().
  bool record(Instant now);
  // Nothing drawn for a second: back to idle; the render this causes is
  // not counted.
  void idle();
  Reading reading() const;

 private:
  std::deque<Instant> samples_;
  std::optional<Reading> texts_;
  std::optional<Instant> updated_;
  bool skip_ = false;
};

}  // namespace kelvo_desktop::model::fps
