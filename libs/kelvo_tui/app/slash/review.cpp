// /review: parse the target, start a detached review of the main thread and
// keep the publisher for when its findings are back.
#include "kelvo_tui/app/slash/review.hpp"

#include "kelvo_base/text.hpp"
#include "kelvo_protocol/reviews.hpp"
#include "kelvo_tui/app/completion/slash_commands.hpp"
#include "kelvo_tui/app/slash/commands.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app::slash {

namespace review = kelvo_api::review;

// Turns the text after /review into one target and an optional publisher, or into an error message
// as the variant's string, which run_review records before it returns Usage. With valid arguments
// run_review starts a detached review of app.thread_id and keeps the publisher in app.slash. At
// most one target flag is accepted, free words become a custom target when there is no flag, and
// no target at all means the uncommitted changes.
std::variant<ReviewCommandArgs, std::string> parse_review_args(std::string_view text) {
  const std::vector<std::string> all = words(text);
  std::optional<review::ReviewTarget> target;
  std::optional<std::string> publish;
  std::vector<std::string> free_words;
  // Returns the error text, or nothing on success, so a true result in the tests below means
  // failure.
  auto set_target = [&](review::ReviewTarget next) -> std::optional<std::string> {
    if (target) return std::string("only one review target may be given");
    target = std::move(next);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& word = all[i];
    if (word == "--uncommitted") {
      if (auto error = set_target(review::UncommittedChanges{})) return *error;
      continue;
    }
    if (word == "--base" || word == "--commit" || word == "--publish") {
      // A following option does not count as a value: "--base --publish x" reports that --base
      // needs a value and does not take "--publish" as a branch.
      if (i + 1 >= all.size() || all[i + 1].starts_with("--")) return word + " needs a value";
      // Stepping `i` here consumes the value, so the loop does not see it as a free word. `word`
      // was bound before the step and still refers to the flag.
      const std::string& value = all[++i];
      if (word == "--publish") {
        if (publish) return std::string("--publish was given twice");
        publish = value;
        continue;
      }
      std::optional<std::string> error = word == "--base" ? set_target(review::BaseBranch{value})
                                                          : set_target(review::Commit{value, std::nullopt});
      if (error) return *error;
      continue;
    }
    if (word.starts_with("--")) {
      return "unknown option " + word + "; expected --base, --commit, --uncommitted, or --publish";
    }
    free_words.push_back(word);
  }
  const std::string joined = kelvo_base::join(free_words, " ");
  // Tested after the loop, so the order does not matter: "--base main auth" and "auth --base main"
  // are both refused.
  if (target && !free_words.empty()) {
    return "unexpected argument '" + joined + "'; drop the target flag to review a free-form scope";
  }
  if (!target) {
    target = free_words.empty() ? review::ReviewTarget(review::UncommittedChanges{})
                                : review::ReviewTarget(review::Custom{joined});
  }
  return ReviewCommandArgs{std::move(publish), std::move(*target)};
}

// The last return covers UncommittedChanges and any kind not tested above, so a new target kind
// needs its own line here.
std::string target_label(const review::ReviewTarget& target) {
  if (const auto* base = std::get_if<review::BaseBranch>(&target)) return "changes vs " + base->branch;
  if (const auto* commit = std::get_if<review::Commit>(&target)) return "commit " + commit->sha;
  if (const auto* custom = std::get_if<review::Custom>(&target)) return custom->instructions;
  return "uncommitted changes";
}

kelvo_base::Task<Outcome> run_review(Session& app, std::string args) {
  std::variant<ReviewCommandArgs, std::string> parsed = parse_review_args(args);
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    app.record_error("/review: " + *error);
    co_return Outcome::Usage;
  }
  // A reference into `parsed`, which lives in the coroutine's frame and so is still valid after
  // the await, where the publisher is moved out.
  ReviewCommandArgs& command = std::get<ReviewCommandArgs>(parsed);
  const std::string label = target_label(command.target);
  kelvo_protocol::ReviewStartParams params;
  params.thread_id = app.thread_id;
  params.target = command.target;
  params.delivery = kelvo_protocol::ReviewDelivery::Detached;
  try {
    auto starting = call<kelvo_protocol::ReviewStartResult>(app.client, "review/start", kelvo_base::to_json(params));
    kelvo_protocol::ReviewStartResult started = co_await std::move(starting);
    // Stored once the start has succeeded, so a failed start leaves the earlier value alone. A
    // review without --publish stores an empty one, which clears the previous review's publisher.
    app.slash.review_publisher = std::move(command.publish);
    app.timeline.push_system("Reviewing " + label + ". Findings will open in a panel.");
    app.push_event("review started: " + plain_text(started.review_id, false));
  } catch (const std::exception& error) {
    app.record_error(std::string("review/start failed: ") + error.what());
  }
  app.push_event("slash command: /review" + commands::slash_command_suffix(args));
  co_return Outcome::Done;
}

}  // namespace kelvo_tui::app::slash
