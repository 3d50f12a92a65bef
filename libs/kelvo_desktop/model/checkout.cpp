/*
 * Finds which GitHub repository a local folder has as its origin and gets the same one checked out
 * on a remote machine. origin reads the address from git and repository cuts it down to
 * "owner/name"; setup checks that form, sends the script from setup_script through Remote::run,
 * and has setup_target turn the script's last line into the target to open. The script and its
 * reader share the ZINTO_DIR marker, so the two must change together.
 */
#include "kelvo_desktop/model/checkout.hpp"

#include <array>

#include "kelvo_base/error.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_desktop::model::checkout {

namespace {

// The three address forms, in the order they are tried.
std::array<std::string, 3> prefixes() {
  // The first form is also the clone address in setup and setup_script, so it must stay first.
  const std::string host(kGithubHost);
  return {"https://" + host + "/", "git@" + host + ":", "ssh://git@" + host + "/"};
}

// The character set leaves out quotes, spaces and "/", which the script's single quoting and the
// one-slash form rely on. A leading "-" could pass for an option, and a leading "." would let ".."
// through.
bool valid_part(std::string_view part) {
  if (part.empty() || part.front() == '-' || part.front() == '.') return false;
  for (const char c : part) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Invalid UTF-8 bytes become U+FFFD, as the output is read as text.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto c = kelvo_base::decode_utf8(bytes, pos);
    if (c.valid) {
      out.append(bytes.substr(pos, c.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    // Moves on by at least one byte even for a reported length of 0, so the loop ends.
    pos += std::max<std::size_t>(1, c.length);
  }
  return out;
}

}  // namespace

std::optional<std::string> repository(std::string_view text) {
  std::string_view s = kelvo_base::trim(text);
  bool matched = false;
  for (const std::string& p : prefixes()) {
    if (s.starts_with(p)) {
      s.remove_prefix(p.size());
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  while (s.ends_with('/')) s.remove_suffix(1);
  while (s.ends_with(".git")) s.remove_suffix(4);
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view owner = s.substr(0, slash);
  const std::string_view name = s.substr(slash + 1);
  if (!valid_part(owner) || !valid_part(name)) return std::nullopt;
  return std::string(s);
}

kelvo_base::Task<std::string> origin(std::optional<std::filesystem::path> folder) {
  if (!folder) throw kelvo_base::Error("Select a local GitHub project first");
  kelvo_base::ProcessOptions git;
  git.program = "git";
  git.args = {"remote", "get-url", "origin"};
  git.cwd = *folder;
  git.max_output_bytes = 4U << 20U;
  // The exit status is not looked at: a failing command prints nothing.
  const kelvo_base::ProcessOutput out = co_await kelvo_base::run_process(git, kSetupLimit);
  if (auto repo = repository(lossy_utf8(out.stdout_bytes))) co_return *repo;
  throw kelvo_base::Error("Open a GitHub checkout with an origin first");
}

std::string setup_script(std::string_view repo) {
  const auto forms = prefixes();
  const std::string clone = forms[0] + std::string(repo) + ".git";
  const std::string folder(repo.substr(repo.find('/') + 1));
  // The script lowers the origin it finds as well, so a checkout whose origin is spelled
  // "Team/App" matches "team/app".
  const std::string expected = kelvo_base::to_ascii_lower(repo);
  // Every value goes between single quotes: a repository name holds none.
  std::string s;
  s += "set -eu\n";
  s += "cd \"$HOME\"\n";
  s += "if [ ! -e '" + folder + "' ]; then\n";
  s += "    GIT_TERMINAL_PROMPT=0 git clone -- '" + clone + "' '" + folder + "'\n";
  s += "fi\n";
  s += "cd '" + folder + "'\n";
  // Refuses a plain folder that lies inside some other checkout, where git would answer with the
  // outer repository's top.
  s += "[ \"$(git rev-parse --show-toplevel)\" = \"$(pwd -P)\" ] || exit 1\n";
  s += "origin=$(git remote get-url origin | LC_ALL=C tr '[:upper:]' '[:lower:]')\n";
  s += "case \"${origin%.git}\" in\n";
  s += "    '" + forms[0] + expected + "'|'" + forms[1] + expected + "'|'" + forms[2] + expected + "') ;;\n";
  s += "    *) exit 1 ;;\n";
  s += "esac\n";
  // The leading newline gives the marker a line of its own, whatever was printed before it.
  s += "printf '\\nZINTO_DIR %s\\n' \"$(pwd -P)\"";
  return s;
}

std::string setup_target(std::string_view destination, std::string_view output) {
  std::string_view text = output;
  if (text.ends_with('\n')) {
    text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
  }
  const std::size_t nl = text.rfind('\n');
  const std::string_view last = nl == std::string_view::npos ? text : text.substr(nl + 1);
  constexpr std::string_view kMarker = "ZINTO_DIR /";
  if (!last.starts_with(kMarker)) throw kelvo_base::Error("Missing remote project path");
  // kMarker takes in the path's leading "/", so it is put back here: "box" and "ZINTO_DIR
  // /home/u/app" give "box/home/u/app".
  return std::string(destination) + "/" + std::string(last.substr(kMarker.size()));
}

kelvo_base::Task<std::string> setup(Remote remote, std::string destination, std::string repo) {
  if (remote.names_folder(destination)) throw kelvo_base::Error("Choose a machine without a folder path");
  const std::string clone = prefixes()[0] + repo + ".git";
  // The round trip through repository proves the form: "team/app.git" comes back as "team/app" and
  // is refused before it can reach the script.
  if (repository(clone) != repo) throw kelvo_base::Error("Invalid GitHub repository");
  const std::string folder = repo.substr(repo.find('/') + 1);
  std::string output;
  try {
    output = co_await remote.run(destination, setup_script(repo), kSetupLimit);
  } catch (const kelvo_base::Error& e) {
    // A failing script is git's access or a folder of that name in the way.
    const std::string text = e.what();
    if (!text.starts_with("Remote command failed")) throw;
    throw kelvo_base::Error("Check Git access and the existing ~/" + folder + " folder: " + text);
  }
  co_return setup_target(destination, output);
}

}  // namespace kelvo_desktop::model::checkout
