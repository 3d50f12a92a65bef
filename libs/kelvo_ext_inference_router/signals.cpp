/*
 * Turns a round's context into routing signals and a task domain by plain keyword matching.
 * profile_context gathers the caller's signals, the context's flags and the prompt's keyword hits
 * into one list, removes duplicates, and derives the risk, intent and urgency fields from what is
 * left. classify_task_domain works separately, on the prompt and the image flag alone. Both
 * lower-case the prompt before matching, so the keywords in the tables have to be lower case. The
 * only state is constant tables.
 */
#include "kelvo_ext_inference_router/signals.hpp"

#include <array>

#include "kelvo_base/text.hpp"

namespace kelvo_ext_inference_router {

namespace {

// The views point at string literals, so they stay valid for the whole run.
struct KeywordGroup {
  std::string_view key;
  std::string_view value;
  double weight;
  std::vector<std::string_view> keywords;
};

// Built on the first call and shared from then on. A word may stand in several groups:
// "architecture" yields both a risk and an intent signal.
const std::vector<KeywordGroup>& keyword_groups() {
  static const std::vector<KeywordGroup> groups = {
      {"risk", "security", 1.0,
       {"auth", "oauth", "permission", "secret", "credential", "security", "vulnerability", "encryption", "sql injection",
        "xss", "csrf"}},
      {"risk", "data_loss", 1.0,
       {"delete", "drop table", "migration", "destructive", "overwrite", "data loss", "reset --hard", "rm -rf"}},
      {"risk", "infra", 1.0,
       {"deploy", "production", "terraform", "kubernetes", "database", "dns", "ssl", "github actions", "ci"}},
      {"risk", "architecture", 1.0,
       {"architecture", "protocol", "api contract", "cross-cutting", "large refactor", "multi-crate", "distributed"}},
      {"risk", "privacy", 1.0, {"privacy", "pii", "personal data", "gdpr", "hipaa", "compliance"}},
      {"intent", "file_lookup", 0.6, {"find", "where is", "look up", "read", "inspect", "show me"}},
      {"intent", "small_edit", 0.6, {"typo", "small fix", "rename", "format", "lint", "copy edit"}},
      {"intent", "documentation", 0.6, {"docs", "documentation", "readme", "explain", "comment"}},
      {"intent", "debug", 0.6, {"bug", "failing", "failure", "error", "panic", "trace", "debug"}},
      {"intent", "testing", 0.6, {"test", "coverage", "assertion", "snapshot", "fixture"}},
      {"intent", "architecture", 0.6, {"design", "architecture", "plan", "strategy", "tradeoff"}},
  };
  return groups;
}

// Stems are deliberate matches for several forms: "cryptanaly" covers both "cryptanalysis" and
// "cryptanalytic".
const std::vector<std::string_view> kCryptography = {
    "cryptanaly",  "ciphertext",   "plaintext",          "key recovery", "recover the key",
    "break the cipher", "block cipher", "stream cipher", "differential crypt", "linear crypt",
    "reverse engineer", "deobfuscat", "shellcode",       "bootkit",      "binary exploit"};
const std::vector<std::string_view> kVisual = {"3d model", "openscad", "freecad", "brep",  "step file", "visual layout", "screenshot",
                                               "svg",      "canvas",   "mesh",    "stl",   "render",    "cad"};
const std::vector<std::string_view> kScience = {
    "optimization", "linear program", "integer program", "milp",       "regression",      "statistical model",
    "differential equation", "numerical", "simulation", "bioinformatics", "mass spectrometry", "chemistry",
    "molecular",    "protein",        "physics",         "theorem",    "formal proof",    "graph algorithm"};

// Plain ASCII ranges, independent of the locale. Underscores and non-ASCII bytes separate words,
// so "my_svg" contains the word "svg".
bool is_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// An empty keyword counts as short too and then matches nothing in has_word, whereas a substring
// search for it would match every text.
bool short_word(std::string_view keyword) {
  if (keyword.size() > 3) return false;
  for (char c : keyword) {
    if (!is_word_char(c)) return false;
  }
  return true;
}

bool has_word(std::string_view text, std::string_view word) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_word_char(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && is_word_char(text[i])) ++i;
    // The check on start skips the empty run left when the text ends in separators.
    if (i > start && text.substr(start, i - start) == word) return true;
  }
  return false;
}

// The first matching line wins, so "read_command" is "shell", not "read". The name is matched as
// it comes, case included.
std::string recent_tool_kind(std::string_view name) {
  auto has = [&](std::string_view part) { return name.find(part) != std::string_view::npos; };
  if (has("shell") || has("command") || has("exec")) return "shell";
  if (has("write") || has("edit") || has("patch")) return "write";
  if (has("read") || has("find") || has("search")) return "read";
  return "other";
}

}  // namespace

std::string_view task_domain_name(TaskDomain domain) {
  switch (domain) {
    case TaskDomain::GeneralEngineering: return "general_engineering";
    case TaskDomain::ScientificAndMathematical: return "scientific_and_mathematical";
    case TaskDomain::VisualAndSpatial: return "visual_and_spatial";
    case TaskDomain::CryptanalysisAndLowLevelSecurity: return "cryptanalysis_and_low_level_security";
  }
  // Reached only by a value outside the enumerators.
  return "general_engineering";
}

InferenceRoutingSignal local_signal(std::string key, std::string value, std::optional<double> weight) {
  return InferenceRoutingSignal{std::move(key), std::move(value), std::string("local_profiler"), weight};
}

std::vector<InferenceRoutingSignal> text_signals(std::string_view text) {
  std::string lower = kelvo_base::to_ascii_lower(text);
  std::vector<InferenceRoutingSignal> out;
  for (const auto& group : keyword_groups()) {
    for (auto keyword : group.keywords) {
      if (lower.find(keyword) != std::string::npos) {
        out.push_back(local_signal(std::string(group.key), std::string(group.value), group.weight));
        // One hit settles a group: "fix the failing test, see the error" gives one debug signal,
        // though two of its keywords occur, and one testing signal.
        break;
      }
    }
  }
  return out;
}

// Signals are equal when key and value agree; weight and source are ignored, and the first one
// keeps its place and its weight.
void dedupe_signals(std::vector<InferenceRoutingSignal>& signals) {
  std::vector<InferenceRoutingSignal> kept;
  kept.reserve(signals.size());
  for (auto& s : signals) {
    bool seen = false;
    for (const auto& k : kept) seen = seen || (k.key == s.key && k.value == s.value);
    if (!seen) kept.push_back(std::move(s));
  }
  signals = std::move(kept);
}

// Returns the distinct values in order of first appearance, and an empty list when the key is
// absent.
std::vector<std::string> signal_values(const std::vector<InferenceRoutingSignal>& signals, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& s : signals) {
    if (s.key != key) continue;
    bool seen = false;
    for (const auto& v : out) seen = seen || v == s.value;
    if (!seen) out.push_back(s.value);
  }
  return out;
}

TaskProfile profile_context(const InferenceRoutingContext& context, const std::optional<std::string>& routing_prompt) {
  using kelvo_api::inference_request::RuntimeProfile;
  using kelvo_api::inference_request::SpeedPolicyPhase;
  TaskProfile profile;
  auto& signals = profile.signals;
  // The caller's signals go in first, so they win over local ones with the same key and value when
  // duplicates are dropped.
  signals = context.signals;
  std::string runtime = context.runtime_profile == RuntimeProfile::Interactive      ? "interactive"
                        : context.runtime_profile == RuntimeProfile::NonInteractive ? "non_interactive"
                                                                                    : "eval";
  signals.push_back(local_signal("runtime_profile", runtime, std::nullopt));
  if (context.has_image_input) signals.push_back(local_signal("input", "image", 1.0));
  if (context.has_file_tools) signals.push_back(local_signal("tools", "file", 0.3));
  if (context.has_shell_tools) signals.push_back(local_signal("tools", "shell", 0.5));
  if (context.has_network_tools) signals.push_back(local_signal("tools", "network", 0.4));
  if (context.requires_tool_call) signals.push_back(local_signal("tools", "required", 0.4));
  if (context.prior_failures != 0) signals.push_back(local_signal("recovery", "prior_failure", 1.0));
  if (context.prior_escalations != 0) signals.push_back(local_signal("recovery", "prior_escalation", 1.0));
  // A prompt of nothing but whitespace counts as absent. Only the fact that one is configured is
  // recorded, not its text.
  if (routing_prompt && !kelvo_base::trim(*routing_prompt).empty()) {
    signals.push_back(local_signal("routing_prompt", "configured", std::nullopt));
  }
  // Several tools of one kind collapse later: "shell_run" and "exec" leave a single "shell"
  // signal.
  for (const auto& name : context.recent_tool_names) signals.push_back(local_signal("recent_tool", recent_tool_kind(name), 0.4));
  if (context.prompt) {
    for (auto& s : text_signals(*context.prompt)) signals.push_back(std::move(s));
  }
  dedupe_signals(signals);
  // Read after all signals are in, so a "risk" or "intent" signal supplied by the caller counts
  // like a local one.
  profile.risks = signal_values(signals, "risk");
  profile.intents = signal_values(signals, "intent");
  // The branches go from most to least urgent, and routine is set only when neither of the first
  // two applies. "Rename the auth helper" has the intent small_edit but also the risk security, so
  // it ends up high_risk and not routine.
  if (context.prior_failures != 0 || context.prior_escalations != 0 || context.phase == SpeedPolicyPhase::Recovery) {
    profile.recovery = true;
    profile.high_risk = true;
  } else if (!profile.risks.empty() || context.has_image_input) {
    profile.high_risk = true;
  } else {
    for (const auto& intent : profile.intents) {
      // One such intent is enough, even beside others such as debug. With none of them, all three
      // flags stay false.
      if (intent == "small_edit" || intent == "documentation" || intent == "file_lookup") profile.routine = true;
    }
  }
  return profile;
}

bool contains_any_keyword(std::string_view text, const std::vector<std::string_view>& keywords) {
  for (auto keyword : keywords) {
    // Whole-word matching keeps "cad" from matching "cadence", while longer keywords still match
    // inside words.
    if (short_word(keyword) ? has_word(text, keyword) : text.find(keyword) != std::string_view::npos) return true;
  }
  return false;
}

TaskDomain classify_task_domain(const InferenceRoutingContext& context) {
  // Without a prompt the text is empty and no keyword matches, so only an image can lead away from
  // GeneralEngineering.
  std::string text = context.prompt ? kelvo_base::to_ascii_lower(*context.prompt) : std::string();
  if (contains_any_keyword(text, kCryptography)) return TaskDomain::CryptanalysisAndLowLevelSecurity;
  // The order of the checks decides mixed prompts: "render a protein" is visual, not scientific,
  // and an image outranks science keywords but not cryptography ones.
  if (context.has_image_input || contains_any_keyword(text, kVisual)) return TaskDomain::VisualAndSpatial;
  if (contains_any_keyword(text, kScience)) return TaskDomain::ScientificAndMathematical;
  return TaskDomain::GeneralEngineering;
}

}  // namespace kelvo_ext_inference_router
