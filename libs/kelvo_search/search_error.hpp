// The one error of every search operation: an I/O failure (displayed as the
// operating system's text), a search path leaving the workspace, a query that
// cannot be compiled, or a store file that cannot be read or written.
#pragma once

#include <string>
#include <system_error>

#include "kelvo_base/error.hpp"

namespace kelvo_search {

enum class SearchErrorKind { Io, InvalidPath, InvalidQuery, Store };

// A kelvo_base::Error, so callers that only report errors need not know it;
// what() is the message alone.
class SearchError : public kelvo_base::Error {
 public:
  SearchError(SearchErrorKind kind, std::string message) : kelvo_base::Error(std::move(message)), kind_(kind) {}
  SearchErrorKind kind() const noexcept { return kind_; }

  static SearchError io(int error_number) {
    return SearchError(SearchErrorKind::Io, kelvo_base::os_error_message(error_number));
  }
  static SearchError io(std::string message) { return SearchError(SearchErrorKind::Io, std::move(message)); }
  static SearchError invalid_path(std::string message) {
    return SearchError(SearchErrorKind::InvalidPath, std::move(message));
  }
  static SearchError invalid_query(std::string message) {
    return SearchError(SearchErrorKind::InvalidQuery, std::move(message));
  }
  static SearchError store(std::string message) { return SearchError(SearchErrorKind::Store, std::move(message)); }

 private:
  SearchErrorKind kind_;
};

}  // namespace kelvo_search
