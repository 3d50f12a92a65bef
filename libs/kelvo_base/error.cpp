#include "kelvo_base/error.hpp"

#include <string.h>  // strerror_r

namespace kelvo_base {

Error::Error(std::string message)
    : chain_(std::make_shared<std::vector<std::string>>()) {
  chain_->push_back(std::move(message));
}

Error& Error::context(std::string message) & {
  // Copies of this exception (exception_ptr, a catch by value) share the
  // chain; each must keep the messages it had.
  if (chain_.use_count() > 1) {
    chain_ = std::make_shared<std::vector<std::string>>(*chain_);
  }
  chain_->insert(chain_->begin(), std::move(message));
  return *this;
}

Error&& Error::context(std::string message) && {
  context(std::move(message));
  return std::move(*this);
}

const char* Error::what() const noexcept { return chain_->front().c_str(); }

std::string Error::format_chain() const {
  std::string out;
  for (const std::string& message : *chain_) {
    if (!out.empty()) {
      out += ": ";
    }
    out += message;
  }
  return out;
}

void rethrow_with_context(std::string message) {
  try {
    throw;
  } catch (Error& e) {
    e.context(std::move(message));
    throw;
  } catch (const std::exception& e) {
    Error wrapped(e.what());
    wrapped.context(std::move(message));
    throw wrapped;
  }
}

std::string os_error_message(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be `buffer`.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace kelvo_base
