#include "kelvo_ui/shape_cache.hpp"

#include <functional>

namespace kelvo_ui {

std::size_t ShapeCache::Hash::operator()(const Key& k) const {
  std::size_t h = std::hash<std::string>{}(k.text);
  auto mix = [&](float v) { h = h * 1000003u ^ std::hash<float>{}(v); };
  mix(k.style.font_size);
  mix(k.style.line_height);
  mix(static_cast<float>(k.style.weight));
  mix(static_cast<float>(k.style.white_space) + (k.style.truncate ? 10.0f : 0.0f));
  mix(k.wrap ? *k.wrap : -1.0f);
  for (const auto& hl : k.highlights) mix(static_cast<float>(hl.start * 31 + hl.end));
  return h;
}

std::size_t ShapeCache::weight(const Key& key, const ShapedText& shaped) {
  // Measured against the heap for short and long texts: a fixed part (the
  // layout and its engine, the font, the result and the entry) and, per
  // byte of text, its glyphs, its UTF-16 form and the copies kept.
  std::size_t bytes = 1536 + key.text.size() * 40 + key.highlights.size() * sizeof(TextHighlight);
  bytes += shaped.lines.size() * (sizeof(ShapedLine) + 64);
  return bytes;
}

std::shared_ptr<const ShapedText> ShapeCache::find(const Key& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  auto entry = it->second;
  if (entry->idle) {
    idle_bytes_ -= entry->bytes;
    entry->idle = false;
    recent_.splice(recent_.begin(), idle_, entry);
  } else {
    recent_.splice(recent_.begin(), recent_, entry);
  }
  entry->frame = frame_;
  return entry->shaped;
}

void ShapeCache::insert(Key key, std::shared_ptr<const ShapedText> shaped) {
  if (auto it = index_.find(key); it != index_.end()) {
    erase(it->second->idle ? idle_ : recent_, it->second);
  }
  const std::size_t bytes = weight(key, *shaped);
  auto [at, added] = index_.emplace(std::move(key), List::iterator{});
  recent_.push_front(Entry{&at->first, std::move(shaped), bytes, frame_, false});
  at->second = recent_.begin();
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
  // By position: the key lives in the node being erased.
  index_.erase(index_.find(*it->key));
  list.erase(it);
}

}  // namespace kelvo_ui
