/*
 * Keeps trust questions in a queue whose front entry is the one shown. ask joins a waiting
 * question or appends a new one, forget withdraws a tab, and answer calls back the tabs of the
 * front entry.
 */
#include "kelvo_desktop/model/trust.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace kelvo_desktop::model {

std::string remote_machine(const std::string& address) {
  std::string_view rest = address;
  for (std::string_view scheme : {"ssh://", "lumo://", "computesdk://"}) {
    if (rest.starts_with(scheme)) {
      rest.remove_prefix(scheme.size());
      break;
    }
  }
  rest = rest.substr(0, rest.find('/'));
  while (rest.ends_with(':')) rest.remove_suffix(1);
  return rest.empty() ? address : std::string(rest);
}

void TrustQuestions::ask(std::uint64_t tab, TrustQuestion question, std::function<void(bool)> answer) {
  auto same = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](const Waiting& w) {
                             return w.question.folder == question.folder && w.question.remote == question.remote;
                           });
  // A tab that joins brings only its callback; the question keeps the first asker's hooks_file and
  // problem.
  if (same == waiting_.end()) {
    waiting_.push_back(Waiting{std::move(question), {}});
    same = std::prev(waiting_.end());
  }
  same->tabs.emplace_back(tab, std::move(answer));
}

void TrustQuestions::forget(std::uint64_t tab) {
  for (Waiting& w : waiting_) {
    std::erase_if(w.tabs, [tab](const auto& entry) { return entry.first == tab; });
  }
  // Runs after the loop, which can leave entries without tabs.
  std::erase_if(waiting_, [](const Waiting& w) { return w.tabs.empty(); });
}

void TrustQuestions::answer(bool trusted) {
  if (waiting_.empty()) return;
  // Taken off first: an answer's callback may ask or forget again.
  Waiting shown = std::move(waiting_.front());
  waiting_.pop_front();
  for (auto& [tab, reply] : shown.tabs) {
    if (reply) reply(trusted);
  }
}

}  // namespace kelvo_desktop::model
