/*
 * Talks to the GitHub REST API and maps its answers and failures to the types of the review
 * publisher. create() checks the token and builds the shared client; after that each operation
 * goes through send(), which adds the headers, applies the time limit, turns error statuses into
 * ReviewPublishError and decodes the JSON. resolve_pull_request() asks discover_pull_request()
 * when no reference is given, and its result supplies the owner, repository and number that
 * list_files() and submit_review() put in their paths. The backend's fields are set in the
 * constructor and not changed here afterwards.
 */
#include "kelvo_ext_github_review/http.hpp"

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_github_review/git.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_ext_github_review {

using kelvo_base::Json;
using kelvo_base::Task;

namespace {

constexpr std::size_t kFilesPerPage = 100;
// Together with the page size this caps a listing at 30 x 100 = 3000 files.
constexpr std::size_t kMaxFilePages = 30;
constexpr std::string_view kCouldNotWorkOut =
    "could not work out which pull request to review; pass destination.target as owner/repo#number";

// Control characters do not belong in a header value, and a line break could start another header.
// Tab is let through, as header values may contain it. The cast to unsigned char keeps UTF-8 bytes
// from 128 up from turning negative and counting as below 32.
bool has_control_character(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && byte != '\t') || byte == 127) return true;
  }
  return false;
}

// Owner and repository names go into request paths one segment each, so a
// name holding "/", "?" or "#" cannot reach another endpoint.
std::string segment(std::string_view text) { return percent_encode(text); }

std::string repo_path(std::string_view owner, std::string_view repo) {
  return "repos/" + segment(owner) + "/" + segment(repo);
}

std::string pull_path(const std::string& owner, const std::string& repo, std::uint64_t number) {
  return repo_path(owner, repo) + "/pulls/" + std::to_string(number);
}

// One request and its whole body. A body that cannot be read is described
// as an empty one.
Task<void> exchange(std::shared_ptr<kelvo_http_kit::HttpClient> client, kelvo_http_kit::HttpRequest request,
                    std::uint16_t* status, std::string* reason, std::string* text) {
  auto sending = client->send(std::move(request));
  // Failures to send propagate to send(), unlike those in the body read below. Status and reason
  // are stored before the body is read, so an error status is still reported properly when its
  // body breaks off.
  kelvo_http_kit::HttpResponse response = co_await std::move(sending);
  *status = response.status();
  *reason = response.reason();
  try {
    auto reading = response.read_all();
    std::string bytes = co_await std::move(reading);
    *text = kelvo_base::from_utf8_lossy(bytes);
  } catch (const kelvo_http_kit::HttpError&) {
    // Clears the text so that the caller sees an empty body: describe_error() then says "no
    // response body", and a success status yields an empty Json.
    text->clear();
  }
}

}  // namespace

std::string status_text(std::uint16_t status, std::string_view server_reason) {
  static constexpr std::pair<std::uint16_t, std::string_view> kReasons[] = {{400, "Bad Request"},
                                                                            {401, "Unauthorized"},
                                                                            {403, "Forbidden"},
                                                                            {404, "Not Found"},
                                                                            {405, "Method Not Allowed"},
                                                                            {406, "Not Acceptable"},
                                                                            {409, "Conflict"},
                                                                            {410, "Gone"},
                                                                            {413, "Payload Too Large"},
                                                                            {415, "Unsupported Media Type"},
                                                                            {422, "Unprocessable Entity"},
                                                                            {429, "Too Many Requests"},
                                                                            {500, "Internal Server Error"},
                                                                            {501, "Not Implemented"},
                                                                            {502, "Bad Gateway"},
                                                                            {503, "Service Unavailable"},
                                                                            {504, "Gateway Timeout"},
                                                                            {301, "Moved Permanently"},
                                                                            {302, "Found"},
                                                                            {304, "Not Modified"},
                                                                            {307, "Temporary Redirect"},
                                                                            {308, "Permanent Redirect"}};
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + std::string(reason);
  }
  std::string_view reason = kelvo_base::trim(server_reason);
  if (reason.empty()) return std::to_string(status);
  return std::to_string(status) + " " + std::string(reason);
}

// Message first, then the errors in their order. For example {"message":"Validation
// Failed","errors":[{"message":"bad line"},{"code":"custom"}]} becomes: Validation Failed; bad
// line; {"code":"custom"}.
std::string describe_error(std::string_view text) {
  std::string_view trimmed = kelvo_base::trim(text);
  Json body;
  try {
    body = kelvo_base::parse_json(text);
  } catch (const kelvo_base::JsonError&) {
    // Not JSON: the body itself is the description.
    return trimmed.empty() ? std::string("no response body") : std::string(trimmed);
  }
  std::vector<std::string> parts;
  if (const Json* message = body.find("message"); message != nullptr && message->is_string()) {
    parts.push_back(message->get_string());
  }
  if (const Json* errors = body.find("errors"); errors != nullptr && errors->is_array()) {
    for (const Json& error : errors->get_array()) {
      const Json* message = error.find("message");
      parts.push_back(message != nullptr && message->is_string() ? message->get_string()
                                                                 : kelvo_base::to_json_string(error));
    }
  }
  // Valid JSON with neither field is still shown as it came, so the caller has something to go on.
  if (parts.empty()) return std::string(trimmed);
  return kelvo_base::join(parts, "; ");
}

bool HttpBackend::is_configured(const GithubReviewConfig& config) { return config.token().has_value(); }

// The order of checks matters for the messages: a missing token and an unusable one are reported
// separately, both by the name of the environment variable and without the value. Client creation
// comes last and its failure counts as a general error, not as a configuration problem.
std::shared_ptr<HttpBackend> HttpBackend::create(const GithubReviewConfig& config) {
  std::optional<std::string> token = config.token();
  if (!token) {
    throw ReviewPublishError::publisher_not_configured(config.token_env +
                                                       " is not set; export a GitHub token or install the `gh` CLI");
  }
  std::string authorization = "Bearer " + *token;
  if (has_control_character(authorization)) {
    throw ReviewPublishError::publisher_not_configured(config.token_env + " does not contain a usable token");
  }
  std::shared_ptr<kelvo_http_kit::HttpClient> client;
  // Held where the clock ends: a huge configured limit must not wrap into one already past.
  auto timeout = std::chrono::duration_cast<std::chrono::seconds>(kelvo_base::seconds_limit(config.timeout_seconds));
  try {
    kelvo_http_kit::HttpClientOptions options;
    // The same limit serves connecting, reading and, in send(), the exchange as a whole. The last
    // one is needed because a server that keeps sending a little at a time could stay under a
    // limit on single reads.
    options.connect_timeout = timeout;
    options.read_timeout = timeout;
    client = kelvo_http_kit::HttpClient::create(std::move(options));
  } catch (const kelvo_base::Error& error) {
    throw ReviewPublishError::other(error);
  }
  // Trailing slashes go here and leading ones of the path go in send(), so joining the two with
  // "/" gives exactly one slash at the seam.
  std::string base = config.api_base_url;
  while (base.ends_with("/")) base.pop_back();
  return std::make_shared<HttpBackend>(std::move(base), std::move(authorization), timeout, std::move(client));
}

HttpBackend::HttpBackend(std::string base_url, std::string authorization, std::chrono::seconds timeout,
                         std::shared_ptr<kelvo_http_kit::HttpClient> client)
    : base_url_(std::move(base_url)),
      authorization_(std::move(authorization)),
      timeout_(timeout),
      client_(std::move(client)) {}

// The one place where requests are made. `path` is relative to the base address and may carry a
// query; it stays unmoved because the error messages below name the request by it. Passing a body
// also sets the JSON content type.
Task<Json> HttpBackend::send(std::string method, std::string path, std::optional<std::string> body) {
  while (path.starts_with("/")) path.erase(0, 1);
  kelvo_http_kit::HttpRequest request;
  request.method = std::move(method);
  request.url = base_url_ + "/" + path;
  request.headers.add("Authorization", authorization_, /*sensitive=*/true);
  request.headers.add("Accept", "application/vnd.github+json");
  request.headers.add("x-github-api-version", "2022-11-28");
  request.headers.add("User-Agent", "kelvo-ext-github-review/0.1");
  if (body) {
    request.headers.add("Content-Type", "application/json");
    request.body = std::move(*body);
  }
  std::uint16_t status = 0;
  std::string reason;
  std::string text;
  try {
    // exchange() writes its results into these three locals through pointers, so they are declared
    // outside the try block and read after the await has finished.
    auto whole = exchange(client_, std::move(request), &status, &reason, &text);
    auto limited = kelvo_base::timeout(timeout_, std::move(whole));
    // The timeout handler stands ahead of the general one so that an expired limit gets a message
    // with the path and the number of seconds.
    co_await std::move(limited);
  } catch (const kelvo_base::TimeoutError&) {
    throw ReviewPublishError::other(
        kelvo_base::Error("GitHub request " + path + " timed out after " + std::to_string(timeout_.count()) + " s"));
  } catch (const kelvo_base::Error& error) {
    throw ReviewPublishError::other(error);
  }

  // Any status outside 200 to 299 is an error, a redirect that reaches this point included. The
  // kind of error tells the user where to look: 401 and 403 point at the token, 404 at the chosen
  // pull request, and the rest are refusals by GitHub.
  if (status < 200 || status > 299) {
    std::string described = describe_error(text);
    std::string shown = status_text(status, reason);
    if (status == 401 || status == 403) {
      throw ReviewPublishError::publisher_not_configured("GitHub rejected the token for " + path + " (" + shown +
                                                         "): " + described);
    }
    if (status == 404) {
      throw ReviewPublishError::destination_unresolved(path + " was not found (" + shown + "): " + described);
    }
    throw ReviewPublishError::remote_rejected(path + " failed with " + shown + ": " + described);
  }
  // An empty body with a success status is no parse error; callers get an empty Json and their own
  // field checks decide whether that is enough.
  if (kelvo_base::trim(text).empty()) co_return Json();
  try {
    co_return kelvo_base::parse_json(text);
  } catch (const kelvo_base::JsonError& error) {
    throw ReviewPublishError::remote_rejected("could not read the response of " + path + ": " + error.what());
  }
}

Task<Json> HttpBackend::get(std::string path) {
  auto request = send("GET", std::move(path), std::nullopt);
  co_return co_await std::move(request);
}

// Works in three steps: owner and repository from the remote named "origin", the branch from HEAD,
// then a search for open pull requests with that head. The first two steps share one message that
// tells the user to name the pull request; a search without a result names the repository and
// branch it tried.
Task<PullRequestRef> HttpBackend::discover_pull_request(std::string workspace) {
  auto remote_query = git::git({"remote", "get-url", "origin"}, workspace);
  std::optional<std::string> remote = co_await std::move(remote_query);
  if (!remote) throw ReviewPublishError::destination_unresolved(std::string(kCouldNotWorkOut));
  std::optional<git::RepoSlug> slug = git::parse_remote_slug(*remote);
  if (!slug) throw ReviewPublishError::destination_unresolved(std::string(kCouldNotWorkOut));
  auto branch_query = git::git({"rev-parse", "--abbrev-ref", "HEAD"}, workspace);
  std::optional<std::string> branch = co_await std::move(branch_query);
  // git prints the literal "HEAD" when no branch is checked out, and there is no branch name to
  // search for then.
  if (!branch || *branch == "HEAD") throw ReviewPublishError::destination_unresolved(std::string(kCouldNotWorkOut));

  // The head filter is one query value: a branch holding "&", "#" or "+"
  // must not end it early or change its meaning.
  std::string path = repo_path(slug->owner, slug->repo) +
                     "/pulls?state=open&head=" + percent_encode(slug->owner, ":/@") + ":" +
                     percent_encode(*branch, ":/@");
  auto search = get(std::move(path));
  Json answer = co_await std::move(search);
  // The search answers with an array. When several pull requests match, the first is taken; an
  // answer that is no array, an empty one, or a first entry without an unsigned number falls
  // through to the error below.
  const kelvo_base::JsonArray* pulls = answer.if_array();
  if (pulls != nullptr && !pulls->empty()) {
    if (const Json* number = pulls->front().find("number"); number != nullptr && number->is_uint()) {
      co_return PullRequestRef{slug->owner, slug->repo, number->get_uint()};
    }
  }
  throw ReviewPublishError::destination_unresolved("no open pull request for " + slug->owner + "/" + slug->repo +
                                                   " branch " + *branch);
}

Task<ResolvedPullRequest> HttpBackend::resolve_pull_request(std::string workspace, std::optional<PullRequestRef> ref) {
  // A given reference skips git altogether, so the workspace need not be a repository then.
  if (!ref) {
    auto discovery = discover_pull_request(std::move(workspace));
    ref = co_await std::move(discovery);
  }
  auto reading = get(pull_path(ref->owner, ref->repo, ref->number));
  Json answer = co_await std::move(reading);
  const Json* head = answer.find("head");
  const Json* sha = head != nullptr ? head->find("sha") : nullptr;
  // The head commit is required because the review is attached to it; the web address read further
  // down is optional and stays empty when absent.
  if (sha == nullptr || !sha->is_string()) {
    throw ReviewPublishError::destination_unresolved("pull request " + ref->owner + "/" + ref->repo + "#" +
                                                     std::to_string(ref->number) + " has no head commit");
  }
  ResolvedPullRequest resolved{ref->owner, ref->repo, ref->number, sha->get_string(), std::nullopt};
  if (const Json* url = answer.find("html_url"); url != nullptr && url->is_string()) resolved.url = url->get_string();
  co_return resolved;
}

Task<std::vector<PullRequestFile>> HttpBackend::list_files(ResolvedPullRequest pull_request) {
  std::vector<PullRequestFile> files;
  for (std::size_t page = 1; page <= kMaxFilePages; ++page) {
    auto reading = get(pull_path(pull_request.owner, pull_request.repo, pull_request.number) +
                       "/files?per_page=" + std::to_string(kFilesPerPage) + "&page=" + std::to_string(page));
    Json answer = co_await std::move(reading);
    std::vector<PullRequestFile> more = read_file_page(answer);
    std::size_t count = more.size();
    files.insert(files.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    // A page that is not full is the last. 250 files take three requests (100, 100, 50), while 200
    // also take three, since only the empty third page shows that the listing has ended.
    if (count < kFilesPerPage) break;
  }
  co_return files;
}

Task<SubmittedReview> HttpBackend::submit_review(ResolvedPullRequest pull_request, Json payload) {
  auto posting = send("POST", pull_path(pull_request.owner, pull_request.repo, pull_request.number) + "/reviews",
                      kelvo_base::to_json_string(payload));
  // By now GitHub has accepted the review. An error from the decoding below therefore means that
  // the answer could not be read, not that nothing was posted.
  Json answer = co_await std::move(posting);
  try {
    co_return kelvo_base::from_json<SubmittedReview>(answer);
  } catch (const kelvo_base::JsonError& error) {
    throw ReviewPublishError::remote_rejected(std::string("could not read the submitted review: ") + error.what());
  }
}

}  // namespace kelvo_ext_github_review
