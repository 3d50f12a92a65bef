/*
 * Turns a prompt into a short, ordered list of retrieval tools by fixed substring rules and hands
 * it on as a context block. route_retrieval lowers the prompt, picks one intent, collects
 * recommendations in a fixed order, then dedupes and caps them; route_block renders that plan as
 * text plus metadata, or as nothing. The blocks passed in matter too: their metadata shows whether
 * a semantic index has answered and which capabilities are already promoted. plan_now chains these
 * steps and sorts the result, and plan does the same work behind the coroutine interface. No state
 * is kept between calls.
 */
#include "kelvo_context/retrieval_router.hpp"

#include <array>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_context/routines.hpp"

namespace kelvo_context {

namespace retrieval = kelvo_api::retrieval;
using kelvo_api::context::ContextBlock;
using kelvo_api::context::ContextQuery;
using retrieval::RetrievalConfidence;
using retrieval::RetrievalIntent;
using retrieval::RetrievalMode;
using retrieval::RetrievalRecommendation;

namespace {

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// True at the first needle found anywhere in the text, with no regard to word boundaries: "tool"
// also fires on "tooltip" and "run" on "truncate". Case counts, so the keyword tables are in lower
// case and are matched against the lowered prompt.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  for (auto needle : needles) {
    if (contains(text, needle)) return true;
  }
  return false;
}

const std::string* metadata_string(const kelvo_base::Json& metadata, std::string_view key) {
  // The string is borrowed from the metadata, so it must not outlive the block. On null, callers
  // pass over the block or try another key.
  const kelvo_base::Json* value = metadata.find(key);
  return value == nullptr ? nullptr : value->if_string();
}

// Splits at Unicode white space, as str::split_whitespace does.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    auto c = kelvo_base::decode_utf8(text, i);
    // A byte that does not decode counts as part of a word, so broken UTF-8 never splits or drops
    // text.
    bool space = c.valid && kelvo_base::is_whitespace(c.value);
    if (space) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += c.length;
  }
  // A word that runs to the end of the text has no white space after it to close it, so it is
  // added here.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

RetrievalRecommendation recommend(RetrievalMode mode, std::string tool, const std::string& query, std::string reason,
                                  RetrievalConfidence confidence, std::optional<std::string> item_id = std::nullopt) {
  return RetrievalRecommendation{mode, std::move(tool), query, std::move(reason), confidence, std::move(item_id)};
}

}  // namespace

bool looks_like_command_failure(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kMarkers = {"stderr",         "stdout", "exit code",  "terminal",
                                                               "command failed", "panic",  "stack trace"};
  return contains_any(text, kMarkers);
}

bool looks_like_exact_search(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kMarkers = {"::", "->", "fn ", "struct ", "enum "};
  if (contains_any(text, kMarkers)) return true;
  for (auto word : split_whitespace(text)) {
    // Words under four bytes are ignored, so "The" or "v2" does not make a prompt an exact search,
    // while "get_x" or "utf8" does. The capital-letter test can only fire on text that has not
    // been lowered, which is why route_retrieval gets different answers for the raw and the
    // lowered prompt.
    if (word.size() < 4) continue;
    for (char c : word) {
      if (c == '_' || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    }
  }
  return false;
}

std::optional<std::string> matching_promoted_capability(std::string_view lowered_prompt,
                                                        const std::vector<ContextBlock>& blocks) {
  auto words = capability_tokens(lowered_prompt);
  // Block order decides: the first block that any prompt word hits wins, even if a later one would
  // match more words.
  for (const auto& block : blocks) {
    const std::string* source = metadata_string(block.metadata, "source");
    if (source == nullptr ||
        (*source != "discovery_promotions" && *source != "warm_cached_capabilities" && *source != "promoted_capabilities")) {
      continue;
    }
    const std::string* item = metadata_string(block.metadata, "item_id");
    if (item == nullptr) item = metadata_string(block.metadata, "itemId");
    if (item == nullptr) continue;
    // The item id and the text are searched as one string. The space between them keeps a word
    // from matching across the join, since the words themselves hold no spaces.
    std::string haystack = kelvo_base::to_ascii_lower(*item + " " + block.text);
    for (const auto& word : words) {
      if (contains(haystack, word)) return *item;
    }
  }
  return std::nullopt;
}

retrieval::RetrievalRoutePlan route_retrieval(const ContextQuery& query, const std::vector<ContextBlock>& blocks,
                                              kelvo_base::DateTime now) {
  const std::string& raw = query.prompt;
  std::string lowered = kelvo_base::to_ascii_lower(raw);
  // Each recommendation carries this same shortened prompt as its query; the keyword tests below
  // still see the full prompt.
  std::string text(kelvo_base::truncate_bytes(kelvo_base::trim(raw), 120));
  bool semantic_index = false;
  // The index counts as ready only when a passed-in block names it as its source. Otherwise a
  // broad prompt falls back to grep.
  for (const auto& block : blocks) {
    const std::string* source = metadata_string(block.metadata, "source");
    if (source != nullptr && *source == "indexed_semantic_code_search") semantic_index = true;
  }
  auto promoted = matching_promoted_capability(lowered, blocks);

  static constexpr std::array<std::string_view, 4> kToolWords = {"tool", "mcp", "skill", "plugin"};
  static constexpr std::array<std::string_view, 3> kUsageWords = {"usage", "call sites", "where used"};
  static constexpr std::array<std::string_view, 3> kHistoryWords = {"history", "previous turn", "resume"};
  static constexpr std::array<std::string_view, 3> kFileWords = {"file", "path", "filename"};
  static constexpr std::array<std::string_view, 5> kCapabilityWords = {"tool", "mcp", "skill", "command", "plugin"};
  static constexpr std::array<std::string_view, 5> kUseWords = {"run", "use", "execute", "call", "invoke"};
  static constexpr std::array<std::string_view, 6> kPathMarkers = {"/", ".rs", ".ts", ".json", ".toml", ".md"};
  static constexpr std::array<std::string_view, 3> kLocalWords = {"code", "repo", "workspace"};

  // The first matching rule wins, so order is priority: "find the tool usage in this file" is
  // InspectTool, although the usage and file words match as well. BroadConcept remains when no
  // rule fires.
  RetrievalIntent intent = RetrievalIntent::BroadConcept;
  if (contains_any(lowered, kToolWords)) {
    intent = RetrievalIntent::InspectTool;
  } else if (looks_like_command_failure(lowered)) {
    intent = RetrievalIntent::DebugFailure;
  } else if (contains_any(lowered, kUsageWords)) {
    intent = RetrievalIntent::TraceUsage;
  } else if (contains_any(lowered, kHistoryWords)) {
    intent = RetrievalIntent::RecoverHistory;
  } else if (contains_any(lowered, kFileWords)) {
    intent = RetrievalIntent::FileLookup;
  } else if (looks_like_exact_search(lowered)) {
    intent = RetrievalIntent::FindDefinition;
  }

  using C = RetrievalConfidence;
  using M = RetrievalMode;
  std::vector<RetrievalRecommendation> recs;
  // From here on the tests are independent of each other, unlike the intent chain, so one prompt
  // can collect several tools. "command failed, run it again" has the intent DebugFailure, yet
  // gets grep_artifact, discovery.search and discovery.read.
  if (looks_like_command_failure(lowered)) {
    recs.push_back(recommend(M::Artifact, "grep_artifact", text,
                             "command or terminal output failure should start with saved artifact search", C::High));
  }
  bool capability = contains_any(lowered, kCapabilityWords);
  if (capability) {
    // This must come before the general discovery.read entry below. Both share mode and tool, so
    // deduping keeps the first, which is the one that carries the item id.
    if (promoted) {
      recs.push_back(recommend(M::Promotion, "discovery.read", text,
                               "matching capability is already promoted or warm-cached for this session", C::High,
                               promoted));
    }
    recs.push_back(recommend(M::Discovery, "discovery.search", text,
                             "tool, MCP, skill, command, or plugin capability lookup", C::High));
    if (contains_any(lowered, kUseWords)) {
      recs.push_back(recommend(M::Promotion, "discovery.read", text,
                               "full schema or instructions are needed before capability use", C::High));
    }
  }
  if (contains_any(std::string_view(raw), kPathMarkers)) {
    recs.push_back(recommend(M::FileName, "glob", text, "path or filename-shaped prompt", C::High));
  }
  // The raw prompt is tested here because capitals are evidence of a symbol. For "explain
  // RouteBlock please" the intent was judged on lowered text and stays BroadConcept, but the
  // capitals still earn grep with high confidence.
  if (looks_like_exact_search(raw)) {
    recs.push_back(recommend(M::ExactText, "grep", text, "exact symbol, path, regex, or error string", C::High));
  }
  // For a broad prompt with a symbol and no index, this adds grep a second time with medium
  // confidence; deduping then keeps the earlier, high-confidence entry.
  if (intent == RetrievalIntent::BroadConcept) {
    if (semantic_index) {
      recs.push_back(recommend(M::SemanticCode, "code_index.search", text,
                               "conceptual code search with ready semantic index", C::Medium));
    } else {
      recs.push_back(recommend(M::ExactText, "grep", text,
                               "semantic index not observed; start with exact local search fallback", C::Medium));
    }
  }
  if (contains_any(lowered, kHistoryWords)) {
    recs.push_back(recommend(M::History, "history.search", text, "prior conversation or session recovery", C::Medium));
  }
  // Deduping comes before the cut so that repeats take up no slot. The order of the pushes is the
  // ranking: a prompt that matches the failure, capability, use, path, symbol and history rules
  // yields six distinct entries, and history.search, pushed last, is the one cut.
  dedupe_recommendations(recs);
  if (recs.size() > 5) recs.resize(5);

  retrieval::RetrievalRoutePlan plan;
  plan.route_id = retrieval::route_id(query.thread_id, query.turn_id);
  plan.thread_id = query.thread_id;
  plan.turn_id = query.turn_id;
  plan.intent = intent;
  plan.recommended = std::move(recs);
  // This is filled apart from the recommendations, so a plan can advise against web search while
  // recommending nothing.
  if (contains_any(lowered, kLocalWords)) {
    plan.avoid.push_back(
        retrieval::RetrievalAvoidance{M::Web, "local workspace retrieval should be tried before web search"});
  }
  plan.timestamp = now;
  return plan;
}

std::optional<ContextBlock> route_block(const retrieval::RetrievalRoutePlan& plan) {
  // A prompt can have an intent and still yield an empty plan: "call sites of foo" is TraceUsage,
  // but no recommendation rule fires, so no block is made.
  if (plan.recommended.empty() && plan.avoid.empty()) return std::nullopt;
  std::string text = "Retrieval route intent: " + std::string(retrieval::display_name(plan.intent));
  std::size_t number = 0;
  for (const auto& rec : plan.recommended) {
    // The query is cut further here, to 80 bytes, to keep the readable text short; the plan in the
    // metadata keeps the longer one.
    text += "\n" + std::to_string(++number) + ". " + std::string(retrieval::display_name(rec.mode)) + " via `" +
            rec.tool + "` query `" + std::string(kelvo_base::truncate_bytes(rec.query, 80)) + "` - " + rec.reason;
  }
  if (!plan.avoid.empty()) {
    text += "\nAvoid: ";
    for (std::size_t i = 0; i < plan.avoid.size(); ++i) {
      if (i != 0) text += "; ";
      text += std::string(retrieval::display_name(plan.avoid[i].mode)) + ": " + plan.avoid[i].reason;
    }
  }
  kelvo_base::Json metadata = kelvo_base::Json::object();
  metadata["planner"] = std::string(kRetrievalRouterId);
  metadata["route_id"] = plan.route_id;
  metadata["intent"] = std::string(retrieval::display_name(plan.intent));
  // The whole plan is stored under its own key, and its two lists are repeated below so that they
  // can be read without unpacking it.
  metadata[retrieval::kRetrievalPlanKey] = kelvo_base::to_json(plan);
  metadata["recommended"] = kelvo_base::to_json(plan.recommended);
  metadata["avoid"] = kelvo_base::to_json(plan.avoid);
  return ContextBlock{std::string(kRetrievalRouterId), kelvo_api::context::RetrievalHint{}, std::move(text), 88,
                      std::nullopt, std::move(metadata)};
}

std::vector<ContextBlock> RetrievalRouterPlanner::plan_now(const ContextQuery& query,
                                                           std::vector<ContextBlock> blocks) const {
  auto route = route_retrieval(query, blocks);
  // The route is computed from the blocks before its own block joins them. Being appended last, it
  // lands after existing blocks of equal priority, because the sort is stable.
  if (auto block = route_block(route)) blocks.push_back(std::move(*block));
  sort_blocks(blocks);
  return blocks;
}

kelvo_base::Task<std::vector<ContextBlock>> RetrievalRouterPlanner::plan(ContextQuery query,
                                                                         std::vector<ContextBlock> blocks) {
  // Both parameters are taken by value, so the coroutine frame owns them and the caller's objects
  // may be gone by the time the task runs.
  co_return plan_now(query, std::move(blocks));
}

}  // namespace kelvo_context
