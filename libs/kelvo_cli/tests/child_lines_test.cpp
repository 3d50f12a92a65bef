// The program tests' line readers: reading up to a response keeps what came
// before it, since a server may send what a request caused before answering.
#include "child_lines.hpp"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "kelvo_base/async/runtime.hpp"

// Named: the unity build puts several test files in one unit.
namespace child_lines_cases {

using kelvo_base::Json;
using kelvo_base::to_json_string;

// A notification the request caused, a server request reusing the awaited
// id, another request's answer, then the awaited answer and a later line.
const char* const kOutput =
    R"({"method":"turn/started","params":{}})" "\n"
    R"({"id":2,"method":"thread/approvalRequested","params":{}})" "\n"
    R"({"id":1,"result":"one"})" "\n"
    R"({"id":2,"result":"two"})" "\n"
    R"({"method":"turn/completed","params":{}})" "\n";

// What reads after response(2) see, in order, as the reader hands them out.
struct Read {
  Json answer;
  std::vector<std::string> after;
  Json earlier_answer;
};

void expect_nothing_lost(const Read& read) {
  EXPECT_EQ(to_json_string(read.answer), R"({"id":2,"result":"two"})");
  // The answer to an earlier request passed on the way is still there.
  EXPECT_EQ(to_json_string(read.earlier_answer), R"({"id":1,"result":"one"})");
  const std::vector<std::string> expected = {
      R"({"method":"turn/started","params":{}})",
      R"({"id":2,"method":"thread/approvalRequested","params":{}})",
      R"({"method":"turn/completed","params":{}})",
  };
  EXPECT_EQ(read.after, expected);
}

TEST(ChildLines, FdReaderKeepsWhatComesBeforeAnAnswer) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string output = kOutput;
  ASSERT_EQ(::write(fds[1], output.data(), output.size()), static_cast<ssize_t>(output.size()));
  ::close(fds[1]);
  kelvo_cli_test::FdLineReader lines(fds[0]);
  Read read;
  read.answer = lines.response(Json(2));
  read.earlier_answer = lines.response(Json(1));
  for (std::string line = lines.read_line(); !line.empty(); line = lines.read_line()) read.after.push_back(line);
  expect_nothing_lost(read);
  // At the end of output there is no answer left to find.
  EXPECT_TRUE(lines.response(Json(3)).is_null());
  ::close(fds[0]);
}

TEST(ChildLines, PipeReaderKeepsWhatComesBeforeAnAnswer) {
  kelvo_base::Runtime runtime;
  Read read = runtime.block_on([]() -> kelvo_base::Task<Read> {
    auto ex = co_await boost::asio::this_coro::executor;
    kelvo_base::ProcessOptions options;
    options.program = "/usr/bin/printf";
    options.args = {"%s", kOutput};
    options.pipe_stderr = false;
    auto child = kelvo_base::ChildProcess::spawn(ex, options);
    kelvo_cli_test::LineReader lines(child.take_stdout());
    Read seen;
    auto answering = lines.response(Json(2));
    seen.answer = co_await std::move(answering);
    auto earlier = lines.response(Json(1));
    seen.earlier_answer = co_await std::move(earlier);
    while (auto line = co_await lines.next()) seen.after.push_back(*line);
    auto missing = lines.response(Json(3));
    EXPECT_TRUE((co_await std::move(missing)).is_null());
    (void)co_await child.wait();
    co_return seen;
  }());
  expect_nothing_lost(read);
}

}  // namespace child_lines_cases
