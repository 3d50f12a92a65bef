#include "kelvo_session/message.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

namespace kelvo_session {

const std::string_view* NativeRole::intern_other(std::string_view label) {
  // Never destroyed: rows built while the program exits still point here.
  static std::mutex* const mutex = new std::mutex;
  static auto* const texts = new std::map<std::string, std::string_view, std::less<>>;
  std::lock_guard lock(*mutex);
  auto at = texts->find(label);
  if (at == texts->end()) {
    at = texts->emplace(std::string(label), std::string_view()).first;
    at->second = at->first;  // a map's keys stay where they are
  }
  return &at->second;
}

std::ostream& operator<<(std::ostream& out, const NativeRole& role) { return out << role.view(); }

}  // namespace kelvo_session
