// kelvo_base::Error: the application-level failure, an exception carrying a
// chain of context messages from the outermost (what the caller was doing)
// down to the innermost (what actually failed).
//
//   try {
//     load(path);
//   } catch (kelvo_base::Error& e) {
//     throw std::move(e.context("while loading thread " + id));
//   }
//
//   auto text = kelvo_base::with_context("reading config", [&] { return read_file(p); });
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvo_base {

// Copying an Error never throws (the chain is shared and copied only when a
// shared chain gets more context), so it is safe to store in exception_ptr,
// rethrow and copy while unwinding.
class Error : public std::exception {
 public:
  explicit Error(std::string message);
  // Moving copies: a moved-from Error (say, the one an exception_ptr still
  // refers to after `throw std::move(e)`) must still have its messages.
  Error(const Error&) noexcept = default;
  Error& operator=(const Error&) noexcept = default;

  // Adds `message` as the new outermost message. Returns *this so that
  // `throw std::move(e.context("..."))` reads as one statement.
  Error& context(std::string message) &;
  Error&& context(std::string message) &&;

  // The outermost message.
  const char* what() const noexcept override;

  // Every message, outermost first; never empty.
  const std::vector<std::string>& chain() const noexcept { return *chain_; }

  // "outer: inner: innermost".
  std::string format_chain() const;

 private:
  std::shared_ptr<std::vector<std::string>> chain_;
};

// Call only inside a catch block. Rethrows the exception being handled with
// `message` as its new outermost context: an Error gets the message added in
// place (its type and chain kept); any other std::exception becomes an Error
// whose chain is `message` over the old what(). Exceptions that do not derive
// from std::exception (such as thread cancellation) pass through unchanged.
[[noreturn]] void rethrow_with_context(std::string message);

// Runs `fn` and returns its result; whatever std::exception it throws comes
// out as an Error with `message` added as the outermost context.
template <typename F>
decltype(auto) with_context(std::string message, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    rethrow_with_context(std::move(message));
  }
}

// One line for a failure: "outer: inner: innermost" for an Error, what()
// for any other exception. A warning that shows only what() drops the cause.
std::string error_chain_text(const std::exception& error);

// The text of an OS error number in the form the rest of the system shows:
// "No such file or directory (os error 2)".
std::string os_error_message(int error_number);

// The report a program prints when it ends with an error: "Error: " and the
// outermost message, then, when there are causes, a blank line, "Caused by:"
// and each cause on its own line (one cause indented four spaces; several
// numbered from 0, right-aligned in five columns), continuation lines
// indented to match, and a final line feed. Any other exception reports its
// what() alone.
std::string format_error_report(const std::exception& error);

}  // namespace kelvo_base
