#include "kelvo_ui/shape_cache.hpp"

#include <functional>

namespace kelvo_ui {

namespace {

// A long text is hashed by its length and samples of it: a streamed reply's
// paragraph is looked up every frame, and hashing megabytes costs more than
// the rest of the look-up. Equal texts still hash equal; texts that differ
// only between the samples are told apart by the comparison of the keys.
std::size_t text_hash(std::string_view text) {
  constexpr std::size_t kWhole = 4096;
  constexpr std::size_t kSample = 64;
  constexpr std::size_t kSamples = 32;
  std::hash<std::string_view> hash;
  if (text.size() <= kWhole) return hash(text);
  std::size_t h = text.size();
  auto mix = [&](std::size_t at, std::size_t n) { h = h * 1000003u ^ hash(text.substr(at, n)); };
  mix(0, kWhole / 2);
  mix(text.size() - kWhole / 2, kWhole / 2);
  const std::size_t step = (text.size() - kSample) / kSamples;
  for (std::size_t i = 1; i < kSamples; ++i) mix(i * step, kSample);
  return h;
}

}  // namespace

std::size_t ShapeCache::hash(const KeyView& k) {
  std::size_t h = text_hash(k.text);
  auto mix = [&](float v) { h = h * 1000003u ^ std::hash<float>{}(v); };
  mix(k.style.font_size);
  mix(k.style.line_height);
  mix(static_cast<float>(k.style.weight));
  mix(static_cast<float>(k.style.white_space) + (k.style.truncate ? 10.0f : 0.0f));
  mix(k.wrap ? *k.wrap : -1.0f);
  for (const auto& hl : k.highlights) {
    h = h * 1000003u ^ std::hash<std::size_t>{}(hl.start);
    h = h * 1000003u ^ std::hash<std::size_t>{}(hl.end);
  }
  return h;
}

std::size_t ShapeCache::weight(const KeyView& key, const ShapedText& shaped) {
  // Measured against the heap for short and long texts: a fixed part (the
  // layout and its engine, the font, the result and the entry) and, per
  // byte of text, its glyphs, its UTF-16 form and the copies kept.
  std::size_t bytes = 1536 + key.text.size() * 40 + key.highlights.size() * sizeof(TextHighlight);
  bytes += shaped.lines.size() * (sizeof(ShapedLine) + 64);
  return bytes;
}

ShapeCache::Index::iterator ShapeCache::locate(const KeyView& key, std::size_t h) {
  auto [it, end] = index_.equal_range(h);
  for (; it != end; ++it) {
    if (it->second->matches(key)) return it;
  }
  return index_.end();
}

std::shared_ptr<const ShapedText> ShapeCache::find(const KeyView& key) {
  auto it = locate(key, hash(key));
  if (it == index_.end()) return nullptr;
  auto entry = it->second;
  mark_used(entry);
  // A paragraph shaped in pieces is reshaped from them when it grows: they
  // stay for as long as it does.
  for (const auto& part : entry->shaped->parts) keep_used(part.get());
  return entry->shaped;
}

void ShapeCache::keep_used(const ShapedText* shaped) {
  if (auto at = by_shape_.find(shaped); at != by_shape_.end()) mark_used(at->second);
}

void ShapeCache::mark_used(List::iterator entry) {
  if (entry->idle) {
    idle_bytes_ -= entry->bytes;
    entry->idle = false;
    recent_.splice(recent_.begin(), idle_, entry);
  } else {
    recent_.splice(recent_.begin(), recent_, entry);
  }
  entry->frame = frame_;
}

void ShapeCache::insert(const KeyView& key, std::shared_ptr<const ShapedText> shaped, bool holds_text) {
  const std::size_t h = hash(key);
  if (auto it = locate(key, h); it != index_.end()) {
    erase(it->second->idle ? idle_ : recent_, it->second);
  }
  const std::size_t bytes = weight(key, *shaped);
  const ShapedText* held = shaped.get();
  Entry entry{std::move(shaped), std::nullopt, std::nullopt, key.style, key.wrap, h, bytes, frame_, false};
  if (!holds_text) entry.own_text.emplace(key.text);
  if (key.highlights != held->highlights) entry.own_highlights.emplace(key.highlights);
  recent_.push_front(std::move(entry));
  index_.emplace(h, recent_.begin());
  by_shape_[held] = recent_.begin();
  while (index_.size() > limits_.capacity) {
    if (!idle_.empty()) {
      erase(idle_, std::prev(idle_.end()));
    } else {
      erase(recent_, std::prev(recent_.end()));
    }
  }
}

void ShapeCache::end_frame() {
  ++frame_;
  // The least recently used are at the back: those that no kept frame used
  // move over, in order, to the front of the idle ones (which are older).
  while (!recent_.empty() && recent_.back().frame + limits_.recent_frames < frame_) {
    auto last = std::prev(recent_.end());
    last->idle = true;
    idle_bytes_ += last->bytes;
    idle_.splice(idle_.begin(), recent_, last);
  }
  while (idle_bytes_ > limits_.idle_budget_bytes && !idle_.empty()) erase(idle_, std::prev(idle_.end()));
}

void ShapeCache::erase(List& list, List::iterator it) {
  if (it->idle) idle_bytes_ -= it->bytes;
  auto [at, end] = index_.equal_range(it->hash);
  while (at != end && at->second != it) ++at;
  if (at != end) index_.erase(at);
  if (auto held = by_shape_.find(it->shaped.get()); held != by_shape_.end() && held->second == it) {
    by_shape_.erase(held);
  }
  list.erase(it);
}

}  // namespace kelvo_ui
