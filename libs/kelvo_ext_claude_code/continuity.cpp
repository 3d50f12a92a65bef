/*
 * Decides whether a round resumes the stored session, and builds the prompt it sends. plan_turn
 * fingerprints every transcript item and compares the stored fingerprints with the start of that
 * list; prompt_from_items then renders either the items after the last answer or the whole
 * transcript. commit_session stores a session id with the fingerprints it was planned from, and
 * the next plan_turn compares against those. Here the shared SessionContinuity is touched only
 * under its mutex, but planning and committing take the lock separately.
 */
#include "kelvo_ext_claude_code/continuity.hpp"

#include <cstring>

#include "kelvo_api/media.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_claude_code::continuity {

namespace tr = kelvo_api::transcript;

namespace {

// b must stay between 1 and 63, because shifting a 64-bit value by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3, key all zero.
std::uint64_t siphash13(std::string_view bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  // Rounds the length down to a multiple of 8: 13 bytes give 8 here and leave 5 for the last word.
  const std::size_t whole = bytes.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    // Starting from the highest byte reads the word as little-endian whatever the host's byte
    // order.
    for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(bytes[i + k]);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The top byte holds the length modulo 256 and the lower seven take the leftover bytes, so
  // inputs that differ only in trailing zero bytes still give different words. For 13 bytes the
  // top byte is 13 and the 5 leftovers fill bits 0 to 39.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
  for (std::size_t k = 0; k < bytes.size() - whole; ++k) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[whole + k])) << (8 * k);
  }
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

bool is_blank(std::string_view text) { return kelvo_base::trim(text).empty(); }

// A prompt made of blocks carries at least one image, so it counts as content; only blank plain
// text makes plan_turn give up the resume.
bool has_content(const Prompt& prompt) {
  if (const auto* text = std::get_if<std::string>(&prompt)) return !is_blank(*text);
  return true;
}

// A data URL is split into media type and base64 data, with image/png filled in when it names no
// type. An http or https URL is passed on by reference, and an image with any other kind of URL is
// left out of the prompt.
void collect_image(const tr::InputImage& image, std::vector<block::Block>& out) {
  const std::string& url = image.image_url;
  if (auto parts = kelvo_api::media::parse_data_url(url)) {
    std::string media(parts->media_type);
    if (media.empty()) media = "image/png";
    out.push_back(block::Base64Image{std::move(media), std::string(parts->base64)});
    return;
  }
  if (url.starts_with("http://") || url.starts_with("https://")) out.push_back(block::ImageUrl{url});
}

}  // namespace

std::uint64_t fingerprint_item(const tr::TranscriptItem& item) {
  // The item's JSON names its variant and every field, nested ones too.
  std::string text = kelvo_base::to_json_string(kelvo_base::to_json(item));
  // The byte 0xff cannot occur in valid UTF-8, so it marks the end of the text unambiguously.
  text += '\xff';
  return siphash13(text);
}

Prompt prompt_from_items(const kelvo_api::inference_request::AgentInferenceRequest& request,
                         std::span<const tr::TranscriptItem> items) {
  // Role labels are only needed when speakers mix. A lone user message "Hi" is sent as "Hi", but
  // after a tool result it becomes "[User]\nHi". Provider metadata does not count, as it renders
  // to nothing.
  bool user_only = true;
  for (const auto& item : items) {
    if (!std::holds_alternative<tr::ProviderMetadata>(item) && !std::holds_alternative<tr::UserMessage>(item)) {
      user_only = false;
    }
  }
  std::vector<std::string> sections;
  std::vector<block::Block> images;
  auto titled = [&](const char* title, const std::string& text) {
    if (!text.empty()) sections.push_back(std::string(title) + "\n" + text);
  };
  for (const auto& item : items) {
    kelvo_api::transcript::visit_item(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, tr::UserMessage>) {
            for (const auto& image : v.images) collect_image(image, images);
            if (!v.text.empty()) sections.push_back(user_only ? v.text.str() : "[User]\n" + v.text);
          } else if constexpr (std::is_same_v<T, tr::AssistantMessage>) {
            titled("[Assistant]", v.text);
          } else if constexpr (std::is_same_v<T, tr::ReasoningSummary>) {
            titled("[Reasoning]", v.text);
          } else if constexpr (std::is_same_v<T, tr::ToolCallRecord>) {
            sections.push_back("[Tool call: " + v.name + " (" + v.id + ")]\n" + v.arguments);
          } else if constexpr (std::is_same_v<T, tr::ToolResultRecord>) {
            // A result without a name shows its id twice, as in "[Tool result: 7 (7)]".
            const std::string& label = v.name ? *v.name : v.id;
            sections.push_back(std::string(v.is_error ? "[Tool error: " : "[Tool result: ") + label + " (" + v.id +
                               ")]\n" + v.result);
          } else if constexpr (std::is_same_v<T, tr::FileChangeRecord>) {
            sections.push_back("[File " + v.change_type + ": " + v.path + "]");
          } else if constexpr (std::is_same_v<T, tr::ContextCompactionRecord>) {
            titled("[Context summary]", v.summary);
          } else if constexpr (std::is_same_v<T, tr::ErrorRecord>) {
            titled("[Error]", v.message);
          }
        },
        item);
  }
  // The metadata prompt comes last, after all transcript sections, and carries no label.
  if (request.metadata.is_object()) {
    if (const kelvo_base::Json* prompt = request.metadata.find("prompt"); prompt && prompt->is_string()) {
      sections.push_back(prompt->get_string());
    }
  }
  std::string text;
  for (const auto& section : sections) {
    if (!text.empty()) text += "\n\n";
    text += section;
  }
  // A resumed session whose tail is empty, or a message with images only, still needs some text.
  // This tests the sections and not the text, so a blank metadata prompt stays blank and
  // has_content can see it.
  if (sections.empty()) text = "Continue the current Kelvo turn.";
  if (images.empty()) return text;
  std::vector<block::Block> blocks;
  blocks.reserve(images.size() + 1);
  blocks.push_back(block::Text{std::move(text)});
  for (auto& image : images) blocks.push_back(std::move(image));
  return blocks;
}

TurnPlan plan_turn(bool enabled, SessionContinuity& continuity,
                   const kelvo_api::inference_request::AgentInferenceRequest& request) {
  const auto& transcript = request.transcript;
  std::vector<std::uint64_t> fingerprints;
  fingerprints.reserve(transcript.size());
  for (const auto& item : transcript) fingerprints.push_back(fingerprint_item(item));

  std::size_t n = 0;
  // Finds n, the index just after the last assistant message and the reasoning, tool and metadata
  // items that follow it, which the resumed session already holds. For user, assistant, tool call,
  // tool result, user, the loop stops at i = 1 and n moves from 2 to 4, so only the last user
  // message is sent. Without an assistant message n stays 0 and nothing is resumed.
  for (std::size_t i = transcript.size(); i-- > 0;) {
    if (!std::holds_alternative<tr::AssistantMessage>(transcript[i])) continue;
    n = i + 1;
    while (n < transcript.size() &&
           (std::holds_alternative<tr::ReasoningSummary>(transcript[n]) ||
            tr::is_item<tr::ToolCallRecord>(transcript[n]) || tr::is_item<tr::ToolResultRecord>(transcript[n]) ||
            std::holds_alternative<tr::ProviderMetadata>(transcript[n]))) {
      ++n;
    }
    break;
  }

  if (enabled) {
    std::lock_guard lock(continuity.mutex);
    const auto& stored = continuity.fingerprints;
    // The stored list must be a prefix of the new one: [a, b] matches [a, b, c], but an edited
    // first item does not. The size test has to come before std::equal, which does not check the
    // end of the second range.
    if (n != 0 && continuity.session_id && stored.size() <= fingerprints.size() &&
        std::equal(stored.begin(), stored.end(), fingerprints.begin())) {
      Prompt prompt = prompt_from_items(request, std::span(transcript).subspan(n));
      if (has_content(prompt)) return TurnPlan{std::move(prompt), std::move(fingerprints), continuity.session_id};
    }
  }
  return TurnPlan{prompt_from_items(request, transcript), std::move(fingerprints), std::nullopt};
}

void commit_session(SessionContinuity& continuity, const std::optional<std::string>& session_id,
                    const std::vector<std::uint64_t>& fingerprints) {
  // clear_session takes the same non-recursive mutex, so it must be called before the lock below
  // or it would deadlock.
  if (!session_id || is_blank(*session_id)) {
    clear_session(continuity);
    return;
  }
  std::lock_guard lock(continuity.mutex);
  continuity.session_id = *session_id;
  continuity.fingerprints = fingerprints;
}

void clear_session(SessionContinuity& continuity) {
  std::lock_guard lock(continuity.mutex);
  continuity.session_id.reset();
  continuity.fingerprints.clear();
}

}  // namespace kelvo_ext_claude_code::continuity
