// Fixture for the quiet-catch check: the handlers marked "/* new */" are quiet,
// unexplained and not in known.txt.
#include <optional>
#include <stdexcept>
#include <string>

std::optional<int> known_one(const std::string& text) {
  try {
    return std::stoi(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<int> new_one(const std::string& text) {
  try {
    return std::stoi(text);
  } /* new */ catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

void new_empty(const std::string& text) {
  try {
    (void)std::stoi(text);
  } /* new */ catch (...) {
  }
}

std::optional<int> explained(const std::string& text) {
  try {
    return std::stoi(text);
  } catch (const std::out_of_range&) {
    // Too large for a count: the caller reads it as none given.
    return std::nullopt;
  }
}

int handled(const std::string& text) {
  try {
    return std::stoi(text);
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("not a number: ") + error.what());
  }
}
