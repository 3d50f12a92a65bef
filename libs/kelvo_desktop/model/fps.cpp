/*
 * Keeps a sliding window of render times and turns it into display texts. record() adds a time and
 * refreshes the texts at most every 200 ms, reading() hands out the last ones, and idle() drops
 * both.
 */
#include "kelvo_desktop/model/fps.hpp"

#include <algorithm>
#include <cstdio>

namespace kelvo_desktop::model::fps {

namespace {

using std::chrono::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string fixed(double value, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

}  // namespace

bool Counter::record(Instant now) {
  if (skip_) {
    skip_ = false;
    return false;
  }
  if (!samples_.empty() && now - samples_.back() >= seconds(1)) samples_.clear();
  // The loop below drops the oldest time only while the second one is itself 500 ms old, so the
  // window still covers the full half second.
  samples_.push_back(now);
  while (samples_.size() > 2 && now - samples_[1] >= milliseconds(500)) samples_.pop_front();
  const auto span = now - samples_.front();
  if (span.count() == 0) return false;
  if (updated_ && now - *updated_ < milliseconds(200)) return false;
  // A short window needs at least four renders before its rate is shown.
  if (span < milliseconds(200) && samples_.size() < 4) return false;
  const double span_s = duration<double>(span).count();
  // Counts intervals, not renders: 31 samples over 0.5 s give 30 / 0.5 = 60.
  const double rate = static_cast<double>(samples_.size() - 1) / span_s;
  Instant::duration gap{0};
  for (std::size_t i = 1; i < samples_.size(); ++i) gap = std::max(gap, samples_[i] - samples_[i - 1]);
  const double gap_ms = duration<double>(gap).count() * 1000;
  const std::string f = fixed(rate, 0);
  const std::string g = fixed(gap_ms, 1);
  texts_ = Reading{f + " FPS", "max " + g + "ms", f + " FPS, longest frame gap " + g + " milliseconds"};
  updated_ = now;
  return true;
}

void Counter::idle() {
  samples_.clear();
  texts_.reset();
  updated_.reset();
  skip_ = true;
}

Reading Counter::reading() const {
  if (!texts_) return Reading{"\u2014 FPS", "Idle", "FPS counter idle"};
  return *texts_;
}

}  // namespace kelvo_desktop::model::fps
