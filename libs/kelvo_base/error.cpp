/*
 * Keeps a failure as a list of messages, outermost first, and turns it into text. Context goes in
 * at the front while the exception travels up, often through rethrow_with_context; the formatters
 * then read from the front, error_chain_text onto one line and format_error_report onto several.
 * Copies of an Error share one list until one of them gets more context.
 */
#include "kelvo_base/error.hpp"
#include "kelvo_base/root_error.hpp"

#include <string.h>  // strerror_r

#include <cerrno>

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
  // Shifts the strings already held, so a pointer taken earlier from what() may no longer be
  // valid.
  chain_->insert(chain_->begin(), std::move(message));
  return *this;
}

Error&& Error::context(std::string message) && {
  // Inside the body *this is an lvalue, so this calls the & overload, not itself.
  context(std::move(message));
  return std::move(*this);
}

const char* Error::what() const noexcept { return chain_->front().c_str(); }

std::string Error::format_chain() const {
  std::string out;
  for (const std::string& message : *chain_) {
    // An empty outermost message gets no separator: "" over "b" gives "b".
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

std::string unusable_workspace_root(int error_number, std::string_view root) {
  std::string_view what = "workspace root cannot be opened";
  switch (error_number) {
    case ENOENT:
    case ENOTDIR: what = "workspace root does not exist"; break;
    case ENAMETOOLONG: what = "workspace root path is too long"; break;
    case EACCES:
    case EPERM: what = "workspace root is not readable"; break;
    case ELOOP: what = "workspace root path has a loop of symbolic links"; break;
    default: break;
  }
  std::string out(what);
  out += ": ";
  out += root;
  return out;
}

namespace {

// Appends `text` with every line after the first indented by `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  while (true) {
    // Empty lines are indented too: "a\n\nb" with four spaces becomes "a", a line of four spaces,
    // then "    b".
    std::size_t end = text.find('\n', start);
    out.append(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    out += '\n';
    out.append(indent);
    start = end + 1;
  }
}

}  // namespace

std::string error_chain_text(const std::exception& error) {
  if (const auto* chained = dynamic_cast<const Error*>(&error)) return chained->format_chain();
  return error.what();
}

std::string format_error_report(const std::exception& error) {
  std::string out = "Error: ";
  const auto* chained = dynamic_cast<const Error*>(&error);
  if (chained == nullptr) {
    out += error.what();
    out += '\n';
    return out;
  }
  const std::vector<std::string>& chain = chained->chain();
  out += chain.front();
  if (chain.size() == 2) {
    out += "\n\nCaused by:\n    ";
    append_indented(out, chain[1], "    ");
  } else if (chain.size() > 2) {
    out += "\n\nCaused by:";
    for (std::size_t i = 1; i < chain.size(); ++i) {
      std::string number = std::to_string(i - 1);
      out += '\n';
      // Pads to five columns: "0" gets four spaces, "10" three. The size test keeps the unsigned
      // subtraction from wrapping for longer numbers. With the ": " that follows, the message
      // starts after seven characters, which is the indent its further lines get.
      out.append(number.size() < 5 ? 5 - number.size() : 0, ' ');
      out += number;
      out += ": ";
      append_indented(out, chain[i], "       ");
    }
  }
  out += '\n';
  return out;
}

}  // namespace kelvo_base
