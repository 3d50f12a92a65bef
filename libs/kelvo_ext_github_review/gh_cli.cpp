/*
 * Runs gh as a child process and turns its output into pull request data. The three backend
 * operations build an argument list, hand it to run() and parse the text that comes back; run()
 * owns the process, its pipes and the mapping of failures to ReviewPublishError. Resolving comes
 * first, since list_files() and submit_review() build their API path from a ResolvedPullRequest.
 * The helpers ahead of run() search PATH, move bytes through the pipes and shape error text. The
 * configured program name is the one piece of object state, and nothing here changes it after
 * construction.
 */
#include "kelvo_ext_github_review/gh_cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <filesystem>

#include "kelvo_base/error.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_github_review {

using kelvo_base::Json;
using kelvo_base::Task;

namespace {

constexpr std::size_t kMaxStderrBytes = 600;
constexpr std::string_view kViewFields = "number,headRefOid,url,baseRefName";

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool on_search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (std::string_view folder : kelvo_base::split(path, ":")) {
    // An empty PATH entry stands for the current folder, so "/usr/bin::/opt/bin" is tried as
    // /usr/bin, "." and /opt/bin.
    std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + name;
    // Folders usually carry the execute bit too, so access() alone would accept a folder that
    // happens to have this name.
    if (is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// "failed to start gh: No such file ..." is what the process helper says;
// the message here names the program itself, so only the reason is kept.
std::string os_reason(const kelvo_base::Error& error, const std::string& program) {
  std::string text = error.what();
  std::string prefix = "failed to start " + program + ": ";
  if (text.starts_with(prefix)) return text.substr(prefix.size());
  return text;
}

// Writes through a pointer to a local of run(), which must stay alive until the joined reads and
// the write have ended.
Task<void> drain(kelvo_base::PipeReader* reader, std::string* out) {
  auto read = reader->read_to_end();
  *out = co_await std::move(read);
}

// Keeps a write error in `failure` instead of throwing it: an exception here would end the joined
// reads in run() and lose what gh printed about its own failure. The writer is closed after a
// failed write as well, because gh reads its input until end of file.
Task<void> feed(kelvo_base::PipeWriter* writer, std::string data, std::optional<kelvo_base::Error>* failure) {
  if (writer->is_open()) {
    try {
      auto write = writer->write_all(std::move(data));
      co_await std::move(write);
    } catch (const kelvo_base::Error& error) {
      *failure = error;
    }
    writer->close();
  }
}

std::string repo_slug(const std::string& owner, const std::string& repo) { return owner + "/" + repo; }

std::string api_path(const ResolvedPullRequest& pr) {
  // One path segment each, as for the REST backend.
  return "repos/" + percent_encode(pr.owner) + "/" + percent_encode(pr.repo) + "/pulls/" + std::to_string(pr.number);
}

}  // namespace

// The limit counts bytes before the ellipsis is added: 700 bytes of ASCII come out as 600 bytes
// plus the three of "…".
std::string truncate_stderr(std::string_view bytes) {
  std::string text(kelvo_base::trim(kelvo_base::from_utf8_lossy(bytes)));
  if (text.empty()) return "no error output";
  if (text.size() <= kMaxStderrBytes) return text;
  return std::string(kelvo_base::truncate_bytes(text, kMaxStderrBytes)) + "\u2026";
}

bool GhCliBackend::is_installed(const GithubReviewConfig& config) {
  const std::string& bin = config.gh_bin;
  if (bin.find('/') != std::string::npos) return is_regular_file(bin);
  return on_search_path(bin);
}

Task<std::string> GhCliBackend::run(std::vector<std::string> args, std::optional<std::string> folder,
                                    std::optional<std::string> input) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Has to be built before args is moved into the options; the failure message further down still
  // shows it.
  std::string shown = "gh " + kelvo_base::join(args, " ");
  kelvo_base::ProcessOptions options;
  options.program = gh_bin_;
  options.args = std::move(args);
  if (folder) options.cwd = *folder;
  options.pipe_stdin = input.has_value();
  auto executor = co_await boost::asio::this_coro::executor;
  std::optional<kelvo_base::ChildProcess> child;
  try {
    child.emplace(kelvo_base::ChildProcess::spawn(executor, options));
  } catch (const kelvo_base::Error& error) {
    throw ReviewPublishError::publisher_not_configured("could not run " + gh_bin_ + " (" + os_reason(error, gh_bin_) +
                                                       "); install the GitHub CLI or set mode = \"http\"");
  }
  kelvo_base::PipeWriter in = child->take_stdin();
  kelvo_base::PipeReader out = child->take_stdout();
  kelvo_base::PipeReader err = child->take_stderr();
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<kelvo_base::Error> write_failure;
  kelvo_base::ExitStatus status;
  try {
    // The three pipes are served at the same time. Reading one to its end before touching the next
    // could deadlock: gh would block on a full stderr pipe while this side still waited for stdout
    // to close. The exit status is awaited after the pipes are done for the same reason.
    auto io = feed(&in, input.value_or(std::string()), &write_failure) && drain(&out, &stdout_bytes) &&
              drain(&err, &stderr_bytes);
    co_await std::move(io);
    auto wait = child->wait();
    status = co_await std::move(wait);
  } catch (const kelvo_base::Error& error) {
    throw ReviewPublishError::other(error);
  }
  // Checked before write_failure: when gh exits early, the broken pipe is a mere consequence and
  // gh's own error output says more. A write error is reported by itself when gh still exits with
  // success.
  if (!status.success()) {
    throw ReviewPublishError::remote_rejected(shown + " failed: " + truncate_stderr(stderr_bytes));
  }
  if (write_failure) throw ReviewPublishError::other(std::move(write_failure->context("writing to gh")));
  co_return kelvo_base::from_utf8_lossy(stdout_bytes);
}

Task<ResolvedPullRequest> GhCliBackend::resolve_pull_request(std::string workspace, std::optional<PullRequestRef> ref) {
  std::vector<std::string> args = {"pr", "view"};
  // Without a reference gh picks the pull request from the branch checked out in the workspace,
  // which is why run() gets that folder as its working directory.
  if (ref) {
    args.push_back(std::to_string(ref->number));
    args.push_back("--repo");
    args.push_back(repo_slug(ref->owner, ref->repo));
  }
  args.push_back("--json");
  args.push_back(std::string(kViewFields));
  auto viewing = run(std::move(args), workspace, std::nullopt);
  std::string text = co_await std::move(viewing);
  Json view;
  try {
    view = kelvo_base::parse_json(text);
  } catch (const kelvo_base::JsonError& error) {
    throw ReviewPublishError::remote_rejected(std::string("could not read `gh pr view` output: ") + error.what());
  }
  std::optional<std::string> url;
  if (const Json* value = view.find("url"); value != nullptr && value->is_string()) url = value->get_string();
  const Json* head = view.find("headRefOid");
  if (head == nullptr || !head->is_string() || head->get_string().empty()) {
    throw ReviewPublishError::destination_unresolved("`gh pr view` returned no headRefOid for this branch");
  }
  // gh was asked about the current branch, so owner, repository and number have to be read back
  // from the returned address. A missing address and one that cannot be parsed end in the same
  // error.
  if (!ref) {
    if (url) ref = PullRequestRef::parse(*url);
    if (!ref) {
      throw ReviewPublishError::destination_unresolved(
          "could not work out which pull request to review; pass destination.target as owner/repo#number");
    }
  }
  co_return ResolvedPullRequest{ref->owner, ref->repo, ref->number, head->get_string(), std::move(url)};
}

Task<std::vector<PullRequestFile>> GhCliBackend::list_files(ResolvedPullRequest pull_request) {
  // With --paginate gh follows the further pages itself, so one run may return several pages of
  // text for parse_file_pages() to read.
  auto listing = run({"api", api_path(pull_request) + "/files", "--paginate"}, std::nullopt, std::nullopt);
  std::string text = co_await std::move(listing);
  co_return parse_file_pages(text);
}

Task<SubmittedReview> GhCliBackend::submit_review(ResolvedPullRequest pull_request, Json payload) {
  std::string body = kelvo_base::to_json_string(payload);
  // "--input -" makes gh read the request body from standard input, which keeps a large review
  // clear of the limit on command line length.
  auto posting = run({"api", "--method", "POST", api_path(pull_request) + "/reviews", "--input", "-"}, std::nullopt,
                     std::move(body));
  std::string text = co_await std::move(posting);
  try {
    co_return kelvo_base::from_json_text<SubmittedReview>(text);
  } catch (const kelvo_base::JsonError& error) {
    throw ReviewPublishError::remote_rejected(std::string("could not read the submitted review: ") + error.what());
  }
}

}  // namespace kelvo_ext_github_review
