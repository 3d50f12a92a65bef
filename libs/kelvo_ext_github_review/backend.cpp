#include "kelvo_ext_github_review/backend.hpp"

#include <charconv>

#include "kelvo_base/text.hpp"
#include "kelvo_ext_github_review/config.hpp"

namespace kelvo_ext_github_review {

namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

[[noreturn]] void file_list_error(const std::string& message) {
  throw ReviewPublishError::remote_rejected("could not read the pull request file list: " + message);
}

}  // namespace

std::optional<PullRequestRef> PullRequestRef::parse(std::string_view text) {
  text = kelvo_base::trim(text);
  for (std::string_view scheme : {"https://", "http://"}) {
    std::string prefix = std::string(scheme) + std::string(kGithubWebHost) + "/";
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      break;
    }
  }
  std::string_view repo_part;
  std::string_view number_part;
  if (std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    repo_part = text.substr(0, hash);
    number_part = text.substr(hash + 1);
  } else if (std::size_t pull = text.rfind("/pull/"); pull != std::string_view::npos) {
    repo_part = text.substr(0, pull);
    number_part = text.substr(pull + 6);
  } else if (std::size_t slash = text.rfind('/'); slash != std::string_view::npos) {
    repo_part = text.substr(0, slash);
    number_part = text.substr(slash + 1);
  } else {
    return std::nullopt;
  }
  while (repo_part.ends_with("/")) repo_part.remove_suffix(1);
  std::size_t slash = repo_part.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  PullRequestRef ref;
  ref.owner = std::string(repo_part.substr(0, slash));
  ref.repo = std::string(repo_part.substr(slash + 1));
  number_part = kelvo_base::trim(number_part);
  number_part = number_part.substr(0, number_part.find('/'));
  std::optional<std::uint64_t> number = parse_number(number_part);
  if (!number || *number == 0 || ref.owner.empty() || ref.repo.empty()) return std::nullopt;
  ref.number = *number;
  return ref;
}

std::vector<PullRequestFile> read_file_page(const kelvo_base::Json& page) {
  try {
    return kelvo_base::from_json<std::vector<PullRequestFile>>(page);
  } catch (const kelvo_base::JsonError& error) {
    file_list_error(error.what());
  }
}

std::vector<PullRequestFile> parse_file_pages(std::string_view text) {
  std::vector<PullRequestFile> files;
  std::size_t pos = 0;
  auto skip_space = [&] {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
      ++pos;
    }
  };
  for (skip_space(); pos < text.size(); skip_space()) {
    // Find where this value ends; the strict parser then reads it alone.
    std::size_t start = pos;
    if (text[pos] == '[' || text[pos] == '{') {
      int depth = 0;
      bool in_string = false;
      for (; pos < text.size(); ++pos) {
        char c = text[pos];
        if (in_string) {
          if (c == '\\') {
            ++pos;
          } else if (c == '"') {
            in_string = false;
          }
        } else if (c == '"') {
          in_string = true;
        } else if (c == '[' || c == '{') {
          ++depth;
        } else if (c == ']' || c == '}') {
          if (--depth == 0) {
            ++pos;
            break;
          }
        }
      }
    } else {
      while (pos < text.size() && text[pos] != ' ' && text[pos] != '\t' && text[pos] != '\n' && text[pos] != '\r' &&
             text[pos] != '[' && text[pos] != '{') {
        ++pos;
      }
    }
    kelvo_base::Json page;
    try {
      page = kelvo_base::parse_json(text.substr(start, std::min(pos, text.size()) - start));
    } catch (const kelvo_base::JsonError& error) {
      file_list_error(error.what());
    }
    std::vector<PullRequestFile> more = read_file_page(page);
    files.insert(files.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return files;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || keep.find(c) != std::string_view::npos;
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

}  // namespace kelvo_ext_github_review
