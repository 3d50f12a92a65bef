/*
 * Pins down how an Error gathers context on its way up the stack: the chain is listed outermost
 * first, what() gives the newest entry, and format_chain() joins the entries with ": ". Further
 * tests check that copies do not share a chain, that with_context turns standard exceptions into
 * Errors, and how errno values are worded. Each test builds or throws its own errors, so their
 * order does not matter.
 */
#include "kelvo_base/error.hpp"
#include "kelvo_base/root_error.hpp"

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo_base {
namespace {

using Chain = std::vector<std::string>;

TEST(ErrorTest, ContextStacksOutermostFirst) {
  Error e("file not found");
  // context() changes e itself and can be chained; the last call made ends up first in the chain.
  e.context("while reading config").context("while starting");
  EXPECT_STREQ(e.what(), "while starting");
  EXPECT_EQ(e.chain(), (Chain{"while starting", "while reading config", "file not found"}));
  EXPECT_EQ(e.format_chain(), "while starting: while reading config: file not found");
  EXPECT_EQ(Error("only").format_chain(), "only");
}

TEST(ErrorTest, RethrowingWithContextKeepsTheThrownError) {
  try {
    try {
      throw Error("disk full");
    } catch (Error& e) {
      // The throw builds a new exception object from the caught one, so the added context has to
      // survive that move.
      throw std::move(e.context("while saving thread"));
    }
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (Chain{"while saving thread", "disk full"}));
  }
}

TEST(ErrorTest, CopiesKeepTheirOwnChain) {
  Error original("inner");
  Error copy = original;
  copy.context("outer");
  EXPECT_EQ(original.chain(), Chain{"inner"});
  EXPECT_EQ(copy.chain(), (Chain{"outer", "inner"}));

  // A moved-from Error still answers what().
  Error moved_to = std::move(original);
  EXPECT_STREQ(original.what(), "inner");  // NOLINT(bugprone-use-after-move)
  EXPECT_STREQ(moved_to.what(), "inner");

  // An exception_ptr copy must not see context added to a later copy either.
  std::exception_ptr saved;
  try {
    throw Error("root");
  } catch (...) {
    saved = std::current_exception();
  }
  try {
    std::rethrow_exception(saved);
  } catch (const Error& e) {
    // The object caught here may be the very one that saved refers to, so the context goes on a
    // copy; the second rethrow then shows whether the two share a chain.
    Error copy_of_thrown = e;
    copy_of_thrown.context("added to the copy");
  }
  try {
    std::rethrow_exception(saved);
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), Chain{"root"});
  }
}

TEST(ErrorTest, WithContextWrapsAnyStdException) {
  try {
    with_context("while parsing", [] { throw std::out_of_range("index 7"); });
    FAIL() << "expected a throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (Chain{"while parsing", "index 7"}));
  }
}

TEST(ErrorTest, WithContextAddsToAnErrorAndPassesResultsThrough) {
  EXPECT_EQ(with_context("unused", [] { return 42; }), 42);
  try {
    // The inner call adds "middle" to the Error first, then the outer call puts "outer" in front
    // of it.
    with_context("outer", [] { with_context("middle", [] { throw Error("inner"); }); });
    FAIL() << "expected a throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.format_chain(), "outer: middle: inner");
  }
}

TEST(ErrorTest, WithContextLetsForeignExceptionsThrough) {
  // An int is no std::exception and has no what() to build a chain from, so it must arrive with
  // its type unchanged.
  EXPECT_THROW(with_context("ignored", [] { throw 7; }), int);
}

TEST(ErrorTest, OsErrorMessageGivesTextAndNumber) {
  EXPECT_EQ(os_error_message(ENOENT), "No such file or directory (os error 2)");
}

TEST(ErrorTest, AnUnusableWorkspaceRootIsWordedByItsCause) {
  const std::pair<int, std::string_view> cases[] = {
      {ENOENT, "workspace root does not exist"},       {ENOTDIR, "workspace root does not exist"},
      {ENAMETOOLONG, "workspace root path is too long"}, {EACCES, "workspace root is not readable"},
      {EPERM, "workspace root is not readable"},         {EIO, "workspace root cannot be opened"},
  };
  for (const auto& [error, said] : cases) {
    // The errno value is printed on failure to tell which pair broke.
    EXPECT_EQ(unusable_workspace_root(error, "/w"), std::string(said) + ": /w") << error;
  }
}

}  // namespace
}  // namespace kelvo_base
