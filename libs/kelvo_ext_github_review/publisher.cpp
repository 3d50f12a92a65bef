/*
 * Turns one publish request into a GitHub pull-request review, or into a preview of one in a dry
 * run. Control runs from `publish`, which settles what errors may leave, to `publish_checked`,
 * which does the steps in a fixed order: repository root, destination, event, backend, head
 * commit, changed files, payload. The local checks come before a backend is chosen, so a bad
 * target or event is refused before the pull request is looked up. A publish keeps its state in
 * coroutine locals and reads the members without changing them.
 */
#include "kelvo_ext_github_review/publisher.hpp"

#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_github_review/gh_cli.hpp"
#include "kelvo_ext_github_review/http.hpp"
#include "kelvo_ext_github_review/map.hpp"

namespace kelvo_ext_github_review {

namespace review = kelvo_api::review;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

// The git top-level folder of the workspace, or none.
Task<std::optional<std::string>> repository_root(std::string workspace) {
  // Runs git with the workspace as its current folder, so a subfolder of a repository still gives
  // the top level. A failed exit status, empty output and a thrown `kelvo_base::Error` all become
  // none, which the caller reports as one unresolved destination.
  kelvo_base::ProcessOptions options;
  options.program = "git";
  options.args = {"rev-parse", "--show-toplevel"};
  options.cwd = workspace;
  try {
    auto run = kelvo_base::run_process(std::move(options));
    kelvo_base::ProcessOutput output = co_await std::move(run);
    if (!output.status.success()) co_return std::nullopt;
    // git ends the path with a newline. Left in, it would stop finding paths from matching the
    // root.
    std::string root(kelvo_base::trim(kelvo_base::from_utf8_lossy(output.stdout_bytes)));
    if (root.empty()) co_return std::nullopt;
    co_return root;
  } catch (const kelvo_base::Error&) {
    co_return std::nullopt;
  }
}

// An explicit mode is taken at its word, with no check here that the program or token exists. Auto
// tries the `gh` CLI first and the token second, so a machine with both uses `gh`; with neither it
// throws an error naming the token variable.
std::shared_ptr<GithubBackend> choose_backend(const GithubReviewConfig& config) {
  switch (config.mode) {
    case GithubReviewMode::Http:
      return HttpBackend::create(config);
    case GithubReviewMode::Cli:
      return std::make_shared<GhCliBackend>(config);
    case GithubReviewMode::Auto:
      break;
  }
  if (GhCliBackend::is_installed(config)) return std::make_shared<GhCliBackend>(config);
  if (HttpBackend::is_configured(config)) return HttpBackend::create(config);
  throw ReviewPublishError::publisher_not_configured("neither the `gh` CLI nor " + config.token_env +
                                                     " is available; install the GitHub CLI or export a token");
}

}  // namespace

// The id is the same text that `publish_checked` puts in `publisher_id`; change them together. The
// flags stand, in order, for inline comments, summary body, destination autodetection and dry run.
review::ReviewPublisherDescriptor GithubReviewPublisher::descriptor() const {
  return review::ReviewPublisherDescriptor{"github", "GitHub pull request review", {true, true, true, true}};
}

// Mirrors the order in `choose_backend`, but answers false where that one would throw. It looks at
// no workspace or pull request, so true does not promise that a publish will succeed.
Task<bool> GithubReviewPublisher::is_available() {
  switch (config_.mode) {
    case GithubReviewMode::Cli:
      co_return GhCliBackend::is_installed(config_);
    case GithubReviewMode::Http:
      co_return config_.token().has_value();
    case GithubReviewMode::Auto:
      break;
  }
  co_return GhCliBackend::is_installed(config_) || config_.token().has_value();
}

Task<review::ReviewPublishResult> GithubReviewPublisher::publish(review::ReviewPublishRequest request) {
  // The publish contract allows ReviewPublishError only; anything else that
  // escapes a step is reported as an Other error with its message.
  try {
    // The await has to stay inside the `try`: an exception from the coroutine surfaces at
    // `co_await`, so returning the task unawaited would bypass the handlers below.
    auto publishing = publish_checked(std::move(request));
    co_return co_await std::move(publishing);
  } catch (const ReviewPublishError&) {
    // Stays the first handler, so the error keeps its kind and does not end up wrapped as Other.
    throw;
  } catch (const kelvo_base::Error& error) {
    throw ReviewPublishError::other(error);
  } catch (const std::exception& error) {
    throw ReviewPublishError::other(kelvo_base::Error(error.what()));
  }
}

Task<review::ReviewPublishResult> GithubReviewPublisher::publish_checked(review::ReviewPublishRequest request) {
  // The reviewed thread's folder; the registry's root only for a request
  // that names none.
  std::string workspace = request.workspace.empty() ? workspace_ : request.workspace;
  auto finding_root = repository_root(workspace);
  std::optional<std::string> root = co_await std::move(finding_root);
  if (!root) throw ReviewPublishError::destination_unresolved(workspace + " is not inside a git repository");

  // An empty `ref` is valid and leaves it to the backend to find the pull request from the
  // workspace. A target that is present but malformed is an error and does not fall back to that
  // search.
  std::optional<PullRequestRef> ref;
  if (request.destination.target) {
    ref = PullRequestRef::parse(*request.destination.target);
    if (!ref) {
      throw ReviewPublishError::destination_unresolved("'" + *request.destination.target +
                                                       "' is not a pull request; expected owner/repo#number");
    }
  }

  // The request's "event" option overrides the configured event for this publish. A value that is
  // not a string is read as empty text and goes through the same parse, so it is not silently
  // treated as absent.
  GithubReviewEvent event = config_.event;
  if (const Json* option = request.destination.options.find("event")) {
    std::string text = option->is_string() ? option->get_string() : std::string();
    std::optional<GithubReviewEvent> parsed = parse_github_review_event(text);
    if (!parsed) {
      throw ReviewPublishError::destination_unresolved("unknown review event '" + text +
                                                       "'; expected COMMENT, REQUEST_CHANGES or APPROVE");
    }
    event = *parsed;
  }

  std::shared_ptr<GithubBackend> backend = choose_backend(config_);
  auto resolving = backend->resolve_pull_request(workspace, ref);
  ResolvedPullRequest pull_request = co_await std::move(resolving);
  auto listing = backend->list_files(pull_request);
  std::vector<PullRequestFile> files = co_await std::move(listing);
  // The head commit and the file list come from the same resolved pull request, because inline
  // comments are placed by the diff's line numbers. The root makes finding paths comparable with
  // the listed file names.
  ReviewPayload built = build_review_payload(request.output, request.finding_indexes, pull_request.head_sha, *root,
                                             files, github_review_event_name(event), config_.min_priority);

  review::ReviewPublishResult result;
  result.publisher_id = "github";
  // Counts inline comments alone; the findings that got none for some reason are told through
  // `skipped`.
  result.published_findings = built.inline_comments;
  result.skipped = std::move(built.skipped);
  // A dry run has already resolved the pull request and listed its files, so it needs a working
  // backend too. Its count says what would be posted, and the payload is moved into the preview in
  // place of being submitted.
  if (request.dry_run) {
    result.url = pull_request.url;
    result.payload_preview = std::move(built.payload);
    co_return result;
  }
  auto submitting = backend->submit_review(pull_request, std::move(built.payload));
  SubmittedReview submitted = co_await std::move(submitting);
  // Falls back to the pull request's own URL when the response carries no link to the new review.
  result.url = submitted.html_url ? submitted.html_url : pull_request.url;
  co_return result;
}

}  // namespace kelvo_ext_github_review
