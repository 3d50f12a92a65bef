// The questions of whose hooks may run: a project folder with a hooks file
// it has not been trusted for waits for the user's answer. One question per
// folder of one machine, however many of its tabs asked; each asking tab
// gets the answer. A remote folder is never the same question as a local
// folder of the same path: each machine keeps its own trust.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace kelvo_desktop::model {

struct TrustQuestion {
  std::string folder;      // as the server keys it (canonical)
  std::string hooks_file;  // the file whose commands would run
  std::string problem;     // why the last "trust" did not take, if it did not
  std::string remote;      // the SSH address of the folder's machine; empty: this computer
};

// The machine a remote address names, as the question shows it
// ("ssh://me@box:2222/srv/app" → "me@box:2222", "lumo://lm_a1" → "lm_a1").
std::string remote_machine(const std::string& address);

class TrustQuestions {
 public:
  // `answer` is called once with the user's choice (true: trust the folder);
  // a question already waiting for the same folder of the same machine takes
  // this tab too.
  void ask(std::uint64_t tab, TrustQuestion question, std::function<void(bool)> answer);
  // The tab has gone: its answer is not wanted, and a question no open tab
  // waits for is dropped (the next open of the folder asks again).
  void forget(std::uint64_t tab);
  // The question shown, none when nothing waits.
  const TrustQuestion* front() const { return waiting_.empty() ? nullptr : &waiting_.front().question; }
  // Answers the question shown and shows the next.
  void answer(bool trusted);

 private:
  struct Waiting {
    TrustQuestion question;
    std::vector<std::pair<std::uint64_t, std::function<void(bool)>>> tabs;
  };
  std::deque<Waiting> waiting_;
};

}  // namespace kelvo_desktop::model
