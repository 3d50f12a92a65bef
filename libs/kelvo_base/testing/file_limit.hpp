// A call made while this process may write no file past a size: how a full
// disk (a write cut short, then refused) is met in tests without one.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <csignal>
#include <exception>
#include <string>

#include <gtest/gtest.h>

namespace kelvo_base::testing {

// What `fn` throws (its what()) while no file may grow past `limit` bytes,
// SIGXFSZ ignored so that a write past it is cut short or fails with EFBIG;
// both are put back after. A test failure (and "") when it throws nothing.
// Set on this process rather than in a forked child: a child forked from a
// process with running threads can stop on a lock one of them held.
template <class F>
std::string error_past_file_size(rlim_t limit, F&& fn) {
  rlimit saved{};
  if (::getrlimit(RLIMIT_FSIZE, &saved) != 0) {
    ADD_FAILURE() << "getrlimit";
    return {};
  }
  const auto handler = std::signal(SIGXFSZ, SIG_IGN);
  const rlimit small{limit, saved.rlim_max};
  std::string message;
  bool threw = false;
  if (::setrlimit(RLIMIT_FSIZE, &small) == 0) {
    try {
      fn();
    } catch (const std::exception& e) {
      threw = true;
      message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
  } else {
    ADD_FAILURE() << "setrlimit";
  }
  std::signal(SIGXFSZ, handler);
  if (!threw) ADD_FAILURE() << "nothing thrown past the file size limit";
  return message;
}

}  // namespace kelvo_base::testing
