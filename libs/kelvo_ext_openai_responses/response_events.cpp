/*
 * Turns the parsed events of a response stream into the runtime's inference events, one call of
 * events_from_sse_event per event, with what must outlast an event kept in the caller's
 * ResponsesStreamState. An announced item records its names, call id and phase by item id, and
 * later deltas and finished items look these up. The same message, call or item may come as
 * pieces, as a finished item and again in the completed response, so sets of ids and keys in the
 * state keep it from being reported twice. Finished items gather in the state, or as written text
 * once large, until finalize_response builds the closing record from them.
 */
#include "kelvo_ext_openai_responses/response_events.hpp"

#include <limits>

#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/json_stream.hpp"
#include "kelvo_ext_openai_responses/computer.hpp"

namespace kelvo_ext_openai_responses {

using kelvo_base::Json;

namespace {

// A missing member and one that is not a string both give none; a caller that must tell them apart
// asks find first, as call_id_of does.
std::optional<std::string> str(const Json& v, std::string_view key) {
  const Json* x = v.find(key);
  if (x == nullptr) return std::nullopt;
  if (auto s = x->as_str()) return std::string(*s);
  return std::nullopt;
}

// "call_id", else "id" when the item has no "call_id" member at all.
std::optional<std::string> call_id_of(const Json& item) {
  // A "call_id" that is there but not a string gives none: {"call_id":null,"id":"x"} does not fall
  // back to "x".
  if (item.find("call_id")) return str(item, "call_id");
  return str(item, "id");
}

// Token counts are held in 32 bits, so an integer above 4294967295 gives none rather than a
// wrapped number.
std::optional<std::uint32_t> count(const Json* v) {
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  auto u = v->as_u64();
  if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*u);
}

// The member `b` of the member `a`, or null when either is missing. The pointer is into `v` and
// lives no longer than it.
const Json* at_path(const Json& v, std::string_view a, std::string_view b) {
  const Json* x = v.find(a);
  return x ? x->find(b) : nullptr;
}

// An item without a string id is known by its whole written text, so two of them count as the same
// item when they are written alike.
std::string item_key(const Json& item) {
  if (auto id = str(item, "id")) return *id;
  return kelvo_base::to_json_string(item);
}

// JSON values equal with object members in any order; numbers of one kind only.
bool same_json(const Json& a, const Json& b) { return a == b; }

// A call's arguments from this size on are held in one shared buffer by its
// item, its record and the stream's state: a huge call is read once, not
// copied for each of them. Shorter ones are kept as they always were.
constexpr std::size_t kShareArgumentsFrom = 64 * 1024;

// The buffer of a string value: its own when it is shared, else a copy.
std::shared_ptr<const std::string> shared_of(const Json& value) {
  if (const auto* shared = value.if_shared_string()) return *shared;
  // Callers check first that the value is a string, since the pointer is followed without a test.
  return std::make_shared<const std::string>(*value.if_string());
}

// A long string value made shared in place (its text moved, not copied).
void share_long_string(Json& value) {
  // A string already shared is left as it is, so a second call on the same value changes nothing.
  if (value.if_shared_string() != nullptr) return;
  std::string* text = value.if_string();
  // 65535 bytes stay an ordinary string and 65536 become shared; a value that is not a string
  // gives a null `text` and is left alone too.
  if (text == nullptr || text->size() < kShareArgumentsFrom) return;
  value = Json(std::make_shared<const std::string>(std::move(*text)));
}

// A function call's long arguments made shared in place.
void share_call_arguments(Json& item) {
  const Json* type = item.find("type");
  if (type == nullptr || type->as_str() != std::string_view("function_call")) return;
  if (Json* arguments = item.find("arguments")) share_long_string(*arguments);
}

// A text that does not parse is an ordinary answer here: emit_tool_call_once then falls back on
// the comparison of the texts, and finalize_response recognises arguments that were cut short.
std::optional<Json> try_parse(const std::string& text) {
  try {
    return kelvo_base::parse_json(text);
  } catch (const std::exception&) {
    // not JSON: none
    return std::nullopt;
  }
}

}  // namespace

// The text is in `whole_` when that is set and in `growing_` otherwise. A shared buffer may be
// held by items and events already given out, so it is copied back before it grows and never
// changed in place.
void CallArguments::append(std::string_view piece) {
  if (whole_) {
    growing_ = *whole_;
    whole_.reset();
  }
  growing_ += piece;
}

void CallArguments::assign(std::shared_ptr<const std::string> text) {
  whole_ = std::move(text);
  // Swapping with an empty string gives the old buffer's memory back, which clear() need not do.
  std::string().swap(growing_);
}

// Turns the streamed text into a shared buffer without copying it. Later calls return the same
// buffer until append or assign changes the arguments; the reference is to the member itself, so a
// holder copies the pointer.
const std::shared_ptr<const std::string>& CallArguments::share() {
  if (!whole_) {
    whole_ = std::make_shared<const std::string>(std::move(growing_));
    std::string().swap(growing_);
  }
  return whole_;
}

// The longest text that the spilled items are likely to hold again: the streamed answer, or a
// call's arguments of 64 KiB or more when they are longer. With 10 KiB of streamed answer and a
// call of 100 KiB, the call's text is chosen. It may be null.
std::shared_ptr<const std::string> repeated_text(ResponsesStreamState& state) {
  std::shared_ptr<const std::string> best = state.streamed_text ? state.streamed_text() : nullptr;
  for (auto& [id, arguments] : state.tool_arguments) {
    const std::size_t size = arguments.str().size();
    if (size < kShareArgumentsFrom || (best && best->size() >= size)) continue;
    // share() moves the call's text into a shared buffer within the state, so the choice costs no
    // copy but does need the state to be changeable.
    best = arguments.share();
  }
  return best;
}

// Writes the held items, then `also` if given, as one JSON array and empties the list. Each call
// adds one text at the end of `spilled_items`, so the texts in a row keep the items in the order
// they came.
void spill_output_items(ResponsesStreamState& state, const Json* also) {
  if (state.output_items.empty() && also == nullptr) return;
  kelvo_base::WrittenText text;
  std::string out = "[";
  // Long pieces can go to `text` while the items are being written, so that `out` need not hold a
  // huge item whole.
  const kelvo_base::detail::JsonSpill spill = [&text](std::string_view piece) { text.append(piece); };
  bool first = true;
  auto put = [&](const Json& item) {
    if (!first) out += ',';
    first = false;
    kelvo_base::detail::write_json_nested(out, item, 1, false, &spill);
  };
  for (const auto& item : state.output_items) put(item);
  if (also != nullptr) put(*also);
  out += ']';
  // What is still in `out` follows the pieces already handed over, so it is appended after the
  // last item and the closing bracket.
  text.append(out);
  state.output_items.clear();
  state.spilled_items.push_back(std::move(text));
}

// Brings the spilled items back as trees ahead of the ones still held, which came later: texts
// [a,b] and [c] with d held give a, b, c, d. Nothing spilled means nothing to do.
void restore_spilled_items(ResponsesStreamState& state) {
  if (state.spilled_items.empty()) return;
  std::vector<Json> items;
  std::shared_ptr<const std::string> streamed = repeated_text(state);
  for (const auto& text : state.spilled_items) {
    // Parsed as read: a long answer's text is not held again beside its
    // tree, nor beside the runtime's streamed copy of it or the call's
    // arguments.
    kelvo_base::JsonStreamParser parser;
    // Has to be set before the first piece is fed, so that a string equal to `streamed` can be
    // recognised while it is read.
    parser.share_equal(streamed);
    text.read([&parser](std::string_view piece) { parser.feed(piece); });
    Json array = parser.finish();
    for (auto& item : array.get_array()) items.push_back(std::move(item));
  }
  state.spilled_items.clear();
  // The items held as trees came after the last spill, so they go to the end.
  for (auto& item : state.output_items) items.push_back(std::move(item));
  state.output_items = std::move(items);
}

// A threshold of 0 turns spilling off. Otherwise the estimated sizes of all held items are added
// up, and the list is written out as a whole once the sum reaches the threshold; no single item
// needs to be that large.
void spill_kept_items(ResponsesStreamState& state) {
  if (state.spill_items_from == 0 || state.output_items.empty()) return;
  std::size_t held = 0;
  for (const auto& item : state.output_items) held += kelvo_base::json_text_estimate(item);
  if (held < state.spill_items_from) return;
  spill_output_items(state);
}

// Without a name the items are restored whatever comes next; with one, only the three names that
// can end a response touch them. An empty name is still a name and restores nothing.
void restore_kept_items(ResponsesStreamState& state, const std::optional<std::string>& name, bool listed) {
  if (state.spilled_items.empty()) return;
  if (name) {
    if (*name != "response.completed" && *name != "response.done" && *name != "response.incomplete") return;
    // A completed response that lists its output replaces the held items in finalize_response, so
    // parsing them back would be wasted. An incomplete one may end as a failure, which never takes
    // the listed output, so there the items come back even when listed.
    if (*name != "response.incomplete" && listed) {
      state.spilled_items.clear();
      return;
    }
  }
  restore_spilled_items(state);
}

// Reads the event before it is handled: finalize_response builds its record from `output_items`,
// which lacks whatever is still spilled, and the handler that takes from the event may empty the
// listed output.
void restore_kept_items(ResponsesStreamState& state, const Json& event) {
  if (state.spilled_items.empty()) return;
  const Json* type = event.find("type");
  const Json* response = event.find("response");
  const Json* output = response != nullptr ? response->find("output") : nullptr;
  // An event without a string type passes an empty name rather than none, so it leaves the spilled
  // items where they are.
  restore_kept_items(state, type != nullptr && type->as_str() ? std::string(*type->as_str()) : std::string(),
                     output != nullptr && output->is_array() && !output->empty());
}

// Called for an item when it is announced and again when it is finished; the later values replace
// the earlier ones. Calls are kept by item id, since the argument deltas carry that and not the
// call id.
void record_output_item(const Json& item, ResponsesStreamState& state) {
  auto type = str(item, "type");
  if (!type) return;
  if (*type == "function_call" || *type == "custom_tool_call") {
    auto id = str(item, "id");
    if (!id) return;
    if (auto name = str(item, "name")) state.tool_names[*id] = *name;
    if (auto cid = call_id_of(item)) state.tool_call_ids[*id] = *cid;
    if (*type == "function_call") {
      const Json* args = item.find("arguments");
      // An announced call with empty arguments starts the buffer empty, and the deltas then grow
      // it. Without an "arguments" string, what has been streamed so far stays.
      if (args != nullptr && args->is_string()) state.tool_arguments[*id].assign(shared_of(*args));
    }
  } else if (*type == "message") {
    std::string phase = str(item, "phase").value_or("");
    // The current phase serves deltas that name no known item, so it follows the latest message
    // even if that has no id; a message without a phase resets it to empty.
    state.current_phase = phase;
    if (auto id = str(item, "id")) state.message_phases[*id] = phase;
  }
}

namespace {

// Reads the tables filled by record_output_item, which must have seen the item first, or the call
// id falls back to the item id. A name missing from the item is taken from the same tables; with
// no name at all there is no event.
std::optional<ev::ToolCallStarted> started_call_of(const Json& item, const ResponsesStreamState& state,
                                                   std::string_view type) {
  if (str(item, "type") != std::optional<std::string>(std::string(type))) return std::nullopt;
  auto id = str(item, "id");
  if (!id) return std::nullopt;
  std::string call_id = *id;
  if (auto it = state.tool_call_ids.find(*id); it != state.tool_call_ids.end()) call_id = it->second;
  std::optional<std::string> name = str(item, "name");
  if (!name) {
    if (auto it = state.tool_names.find(*id); it != state.tool_names.end()) name = it->second;
  }
  if (!name) return std::nullopt;
  // The name on the wire may be a mapped one; the runtime is given the canonical name.
  return ev::ToolCallStarted{call_id, state.tool_name_mapper.canonical_name(*name)};
}

}  // namespace

std::optional<ev::ToolCallStarted> started_function_call(const Json& item, const ResponsesStreamState& state) {
  return started_call_of(item, state, "function_call");
}

std::optional<ev::ToolCallStarted> started_custom_tool_call(const Json& item, const ResponsesStreamState& state) {
  return started_call_of(item, state, "custom_tool_call");
}

std::vector<ev::ToolCallCompleted> extract_tool_calls_from_item(const Json& item,
                                                                const kelvo_api::tool_schema::ToolNameMapper& mapper) {
  auto status = str(item, "status");
  // A call still being written is not handed out, as its arguments may be partial. An item with no
  // status at all is taken as finished.
  if (status == std::optional<std::string>("in_progress") || status == std::optional<std::string>("incomplete")) return {};
  if (auto call = computer_call(item)) return {std::move(*call)};
  auto type = str(item, "type");
  auto cid = call_id_of(item);
  auto name = str(item, "name");
  if (!type || !cid || !name) return {};
  if (*type == "custom_tool_call") {
    // Among custom calls, apply_patch alone becomes a tool call here; another name gives none.
    if (mapper.canonical_name(*name) != "apply_patch") return {};
    // The free-form input is wrapped as {"patch": text}, so that this call carries JSON arguments
    // as function calls do. A missing input becomes an empty patch.
    Json args{{"patch", str(item, "input").value_or("")}};
    return {ev::ToolCallCompleted{*cid, "apply_patch", kelvo_base::to_json_string(args)}};
  }
  if (*type == "function_call") {
    // Long arguments shared with the item are not copied into the call.
    const Json* args = item.find("arguments");
    const auto* shared = args != nullptr ? args->if_shared_string() : nullptr;
    kelvo_base::SharedText arguments;
    if (shared != nullptr) {
      arguments = kelvo_base::SharedText(*shared);
    } else {
      // A function call without an arguments string is taken as a call with an empty object.
      arguments = kelvo_base::SharedText(str(item, "arguments").value_or("{}"));
    }
    return {ev::ToolCallCompleted{*cid, mapper.canonical_name(*name), std::move(arguments)}};
  }
  return {};
}

// The first call with an id is kept and reported. A repeat, as when a finished item is listed
// again in the completed response, gives nothing if it means the same; one that differs in name or
// arguments is a failure, also noted in `protocol_error`.
std::optional<InferenceEvent> emit_tool_call_once(const ev::ToolCallCompleted& call, ResponsesStreamState& state) {
  auto it = state.emitted_tool_calls.find(call.id);
  if (it == state.emitted_tool_calls.end()) {
    state.emitted_tool_calls.emplace(call.id, call);
    return InferenceEvent(call);
  }
  const auto& stored = it->second;
  if (stored.name == call.name) {
    // The texts are compared first, so an exact repeat is not parsed. Failing that, {"a":1,"b":2}
    // and {"b":2, "a":1} still count as the same arguments.
    if (stored.arguments == call.arguments) return std::nullopt;
    auto a = try_parse(stored.arguments);
    auto b = try_parse(call.arguments);
    if (a && b && same_json(*a, *b)) return std::nullopt;
  }
  std::string message = "provider reused tool call id " + call.id + " with different arguments";
  state.protocol_error = message;
  return InferenceEvent(ev::InferenceFailure{std::move(message)});
}

namespace {

// The kind doubles as the tool name in the started and completed events; none means the item is
// not a hosted call.
std::optional<std::string> hosted_kind(const Json& item) {
  auto type = str(item, "type");
  if (type == std::optional<std::string>("web_search_call")) return "web_search";
  if (type == std::optional<std::string>("tool_search_call")) return "tool_search";
  return std::nullopt;
}

// Looks at the first element alone: ["a","b"] gives "a", and an array that starts with something
// else than a string gives none.
std::optional<std::string> first_string(const Json* array) {
  if (array && array->is_array() && !array->empty()) {
    if (auto s = array->at(0).as_str()) return std::string(*s);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ev::HostedToolCallStarted> hosted_tool_call_started_from_item(const Json& item) {
  auto kind = hosted_kind(item);
  auto id = str(item, "id");
  if (!kind || !id) return std::nullopt;
  return ev::HostedToolCallStarted{*id, *kind};
}

// Sums up what the hosted tool did as a small arguments object. An action
// {"type":"search","queries":["a","b"]} becomes {"action":"search","query":"a"}; members that
// cannot be found are left out.
std::optional<ev::HostedToolCallCompleted> hosted_tool_call_completed_from_item(const Json& item) {
  auto kind = hosted_kind(item);
  auto id = str(item, "id");
  if (!kind || !id) return std::nullopt;
  Json args = Json::object();
  auto& obj = args.get_object();
  if (const Json* action = item.find("action"); action && action->is_object()) {
    if (auto t = str(*action, "type")) obj.insert_or_assign("action", *t);
    // "pattern" is read when the action has no "query" member at all; the first of "queries" is
    // the last resort within the action.
    std::optional<std::string> query = action->find("query") ? str(*action, "query") : str(*action, "pattern");
    if (!query) query = first_string(action->find("queries"));
    if (query) obj.insert_or_assign("query", *query);
    if (auto url = str(*action, "url")) obj.insert_or_assign("url", *url);
  }
  // The item's own query counts only when the action gave none.
  if (!obj.contains("query")) {
    auto q = str(item, "query");
    if (!q) q = first_string(item.find("queries"));
    if (q) obj.insert_or_assign("query", *q);
  }
  if (const Json* results = item.find("results"); results && results->is_array()) {
    Json names = Json::array();
    for (const auto& r : results->get_array()) {
      // A result names its tool under "name" or, without that member, "tool_name"; results with
      // neither are passed over.
      auto n = r.find("name") ? str(r, "name") : str(r, "tool_name");
      if (n) names.push_back(*n);
    }
    if (!names.empty()) obj.insert_or_assign("selected_tools", std::move(names));
  }
  return ev::HostedToolCallCompleted{*id, *kind, kelvo_base::to_json_string(args)};
}

std::optional<InferenceEvent> emit_hosted_tool_start_once(const ev::HostedToolCallStarted& started,
                                                          ResponsesStreamState& state) {
  // insert tells whether the id is new, so the test and the marking are one step.
  if (!state.hosted_started_ids.insert(started.id).second) return std::nullopt;
  return InferenceEvent(started);
}

std::vector<InferenceEvent> emit_hosted_tool_completed_events(const ev::HostedToolCallCompleted& completed,
                                                              ResponsesStreamState& state) {
  std::vector<InferenceEvent> out;
  // A completion whose start was never seen brings its own start first, so a consumer can rely on
  // start before completion. A repeated completion gives an empty list.
  if (state.hosted_started_ids.insert(completed.id).second) {
    out.emplace_back(ev::HostedToolCallStarted{completed.id, completed.name});
  }
  if (state.hosted_completed_ids.insert(completed.id).second) out.emplace_back(completed);
  return out;
}

std::optional<std::string> output_text_from_message_item(const Json& item) {
  const Json* content = item.find("content");
  if (content == nullptr) return std::nullopt;
  if (auto s = content->as_str()) {
    // Empty string content is none, whereas an array with a text part that is empty gives an empty
    // text, as `any` records that a part was there.
    if (!s->empty()) return std::string(*s);
    return std::nullopt;
  }
  if (!content->is_array()) return std::nullopt;
  std::string out;
  bool any = false;
  for (const auto& part : content->get_array()) {
    // The texts of the parts are joined with nothing between them; parts without text, such as
    // other content kinds, are skipped.
    auto t = part.find("text") ? str(part, "text") : str(part, "output_text");
    if (t) {
      out += *t;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return out;
}

// Gives the text of a finished message that was not streamed. One whose id has already been
// streamed or reported here gives nothing, so its text does not appear twice.
std::optional<InferenceEvent> message_delta_from_done_item(const Json& item, ResponsesStreamState& state) {
  if (str(item, "type") != std::optional<std::string>("message")) return std::nullopt;
  auto id = str(item, "id");
  if (id && state.streamed_message_ids.count(*id)) return std::nullopt;
  auto text = output_text_from_message_item(item);
  if (!text) return std::nullopt;
  std::string phase = str(item, "phase").value_or("final_answer");
  if (phase == "final_answer" || phase.empty()) {
    // One final answer is reported per state: deltas without an id may have carried it already,
    // and then the id check above could not tell. Messages of other phases are not limited this
    // way.
    if (state.final_answer_emitted) return std::nullopt;
    state.final_answer_emitted = true;
  }
  // Marked so that the same message, listed again in the completed response, is passed over.
  if (id) state.streamed_message_ids.insert(*id);
  return InferenceEvent(ev::MessageDelta{std::move(*text), std::move(phase)});
}

// The key that a reasoning delta and its closing event have in common.
// "response.reasoning_text.delta" and "response.reasoning_text.done" for item rs_1 both give
// "response.reasoning_text:rs_1:0" when the content index is 0 or missing. Without an item id
// there is no key.
std::optional<std::string> reasoning_content_key(std::string_view event_type, const Json& data) {
  auto item_id = str(data, "item_id");
  if (!item_id) return std::nullopt;
  std::uint64_t index = 0;
  if (const Json* i = data.find("content_index"); i && i->is_integer() && i->as_u64()) index = *i->as_u64();
  std::string_view type = event_type;
  if (type.ends_with(".delta")) {
    type.remove_suffix(6);
  } else if (type.ends_with(".done")) {
    type.remove_suffix(5);
  }
  return std::string(type) + ":" + *item_id + ":" + std::to_string(index);
}

bool is_client_executed_tool_search(const Json& item) {
  // Such a search has still to be run by the client, so the callers keep it in `client_searches`
  // and do not report it as completed.
  return str(item, "type") == std::optional<std::string>("tool_search_call") &&
         str(item, "execution") == std::optional<std::string>("client") &&
         str(item, "status") != std::optional<std::string>("failed");
}

namespace {

// The members of `members` with `output` in the place of the first "output"
// member (at the end when there is none). The other members are copied; the
// old output is not.
Json with_output(const kelvo_base::JsonObject& members, Json output) {
  kelvo_base::JsonObject rebuilt;
  // One place more, for a response that has no "output" member yet.
  rebuilt.reserve(members.size() + 1);
  bool placed = false;
  for (const auto& [key, value] : members) {
    if (!placed && key == "output") {
      rebuilt.push_back_new(key, std::move(output));
      placed = true;
    } else {
      rebuilt.push_back_new(key, value);
    }
  }
  if (!placed) rebuilt.push_back_new("output", std::move(output));
  return Json(std::move(rebuilt));
}

bool first_completion(const Json& item, ResponsesStreamState& state) {
  // Asking also marks the item, so a second question about the same item is answered with false.
  return state.completed_item_keys.insert(item_key(item)).second;
}

// The event of an item seen complete for the first time; the item is kept.
std::optional<InferenceEvent> completed_item_event(Json item, ResponsesStreamState& state) {
  if (state.spill_items_from == 0 || kelvo_base::json_text_estimate(item) < state.spill_items_from) {
    state.output_items.push_back(item);
  } else {
    // An item that is large by itself is written out at once, together with the ones before it, so
    // that their order holds.
    spill_output_items(state, &item);
  }
  auto type = str(item, "type");
  // A compaction item is kept with the others but gives no event here; output_item_done_events
  // reports it as compaction progress.
  if (type && type->find("compaction") != std::string::npos) return std::nullopt;
  return InferenceEvent(ev::OutputItemCompleted{std::move(item)});
}

}  // namespace

std::optional<InferenceEvent> completed_output_item(const Json& item, ResponsesStreamState& state) {
  if (!first_completion(item, state)) return std::nullopt;
  return completed_item_event(item, state);
}

std::optional<InferenceEvent> completed_output_item(Json&& item, ResponsesStreamState& state) {
  // The key is taken before the item is moved from; a repeated item is left untouched.
  if (!first_completion(item, state)) return std::nullopt;
  return completed_item_event(std::move(item), state);
}

// Without "usage" there is none at all; with it, a count that is missing or not usable stays at
// its default.
std::optional<TokenUsage> extract_usage(const Json& response) {
  const Json* usage = response.find("usage");
  if (usage == nullptr) return std::nullopt;
  auto input = count(usage->find("input_tokens"));
  auto output = count(usage->find("output_tokens"));
  auto total = count(usage->find("total_tokens"));
  std::uint32_t cached = count(at_path(*usage, "input_tokens_details", "cached_tokens")).value_or(0);
  std::uint32_t reasoning = count(at_path(*usage, "output_tokens_details", "reasoning_tokens")).value_or(0);
  TokenUsage u;
  // An input of 0 is skipped, which also keeps the division below from dividing by zero.
  if (input && *input != 0) {
    u.prompt_tokens = *input;
    // Capped at the input so that the rate stays within 0 and 1: 250 cached of 1000 gives 0.25,
    // and 1200 cached of 1000 counts as 1000.
    u.cached_prompt_tokens = std::min(cached, *input);
    u.cache_hit_rate = static_cast<double>(u.cached_prompt_tokens) / static_cast<double>(u.prompt_tokens);
  }
  u.completion_tokens = output.value_or(0);
  if (total) {
    u.total_tokens = *total;
  } else if (input && output) {
    // Added in 64 bits and capped, since two 32-bit counts may not fit in one. A total the
    // provider gives is used as it is, even if it is not the sum.
    u.total_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        std::uint64_t{*input} + *output, std::numeric_limits<std::uint32_t>::max()));
  }
  u.reasoning_tokens = std::min(reasoning, u.completion_tokens);
  if (auto tier = str(response, "service_tier")) u.service_tier = *tier;
  return u;
}

bool is_compaction_item(const Json& item) {
  auto type = str(item, "type");
  // Matches the word anywhere in the type, so related item types count as well.
  return type && type->find("compaction") != std::string::npos;
}

InferenceEvent compaction_event(const Json& item, std::string status) {
  ev::CompactionProgress p;
  p.status = std::move(status);
  p.item_id = str(item, "id");
  p.item = item;
  return InferenceEvent(std::move(p));
}

std::string stream_error_message(const Json& data, std::string_view fallback) {
  const Json* error = nullptr;
  // The error inside the response goes before one at the top level. Its "message" is used, or the
  // error itself if it is a string; next comes the event's own "message", and last the fallback,
  // for which the callers pass the event type.
  if (const Json* response = data.find("response"); response) error = response->find("error");
  if (error == nullptr) error = data.find("error");
  if (error != nullptr) {
    if (auto m = str(*error, "message")) return *m;
    if (auto s = error->as_str()) return std::string(*s);
  }
  if (auto m = str(data, "message")) return *m;
  return std::string(fallback);
}

std::vector<InferenceEvent> message_deltas_from_response(const Json& response, ResponsesStreamState& state) {
  std::vector<InferenceEvent> out;
  const Json* output = response.find("output");
  // An output array decides alone, even when it is empty: "output_text" is read only for a
  // response that has no such array.
  if (output && output->is_array()) {
    for (const auto& item : output->get_array()) {
      if (auto e = message_delta_from_done_item(item, state)) out.push_back(std::move(*e));
    }
    return out;
  }
  if (auto text = str(response, "output_text"); text && !text->empty() && !state.final_answer_emitted) {
    state.final_answer_emitted = true;
    out.emplace_back(ev::MessageDelta{*text, std::string("final_answer")});
  }
  return out;
}

namespace {

// As finalize_successful_response; with `own`, the response itself, whose
// output is taken instead of copied.
std::vector<InferenceEvent> finalize_response(const Json& response, Json* own, ResponsesStreamState& state,
                                              std::optional<std::string> stop_reason) {
  // When `own` is given it is the same object as `response`, so what is changed or taken through
  // it shows in `response` too. The events leave in a fixed order: messages, items, hosted tools,
  // tool calls, usage, the record, and the completion last.
  state.terminal = true;
  state.completed = true;
  if (own != nullptr) {
    // A call first seen here shares its long arguments with its record.
    if (Json* listed = own->find("output"); listed != nullptr && listed->is_array()) {
      // Done before any item is read, so that the kept item, the call record and the event can
      // hold one buffer.
      for (auto& item : listed->get_array()) share_call_arguments(item);
    }
  }
  std::vector<InferenceEvent> out = message_deltas_from_response(response, state);
  const Json* output = response.find("output");
  bool output_array = output && output->is_array();
  if (output_array && !output->empty()) {
    for (const auto& item : output->get_array()) {
      if (auto e = completed_output_item(item, state)) out.push_back(std::move(*e));
      if (is_client_executed_tool_search(item)) {
        // A finished item may have put this search in the list already. Searches are matched by
        // "call_id", else "id", and two with neither count as the same.
        const Json* mine = item.find("call_id") ? item.find("call_id") : item.find("id");
        bool known = false;
        for (const auto& pending : state.client_searches) {
          const Json* theirs = pending.find("call_id") ? pending.find("call_id") : pending.find("id");
          if ((mine == nullptr && theirs == nullptr) || (mine && theirs && *mine == *theirs)) known = true;
        }
        if (!known) {
          state.client_searches.push_back(item);
          if (auto start = hosted_tool_call_started_from_item(item)) {
            if (auto e = emit_hosted_tool_start_once(*start, state)) out.push_back(std::move(*e));
          }
        }
      }
    }
  }
  if (output_array) {
    for (const auto& item : output->get_array()) {
      // The client has yet to run this search, so its start may be reported but not its
      // completion.
      if (is_client_executed_tool_search(item)) continue;
      if (auto done = hosted_tool_call_completed_from_item(item)) {
        for (auto& e : emit_hosted_tool_completed_events(*done, state)) out.push_back(std::move(e));
      }
    }
    for (const auto& item : output->get_array()) {
      for (auto& call : extract_tool_calls_from_item(item, state.tool_name_mapper)) {
        // When the token limit ended the answer, the last call may be cut off, as in {"path":"a;
        // such arguments do not parse and the call is dropped. In other cases it is passed on as
        // it came.
        if (stop_reason == std::optional<std::string>("max_tokens") && !try_parse(call.arguments)) continue;
        if (auto e = emit_tool_call_once(call, state)) out.push_back(std::move(*e));
      }
    }
  }
  // The response's output is the exchange's items once it has any; one
  // given up to us moves into place, the record's member left behind.
  if (output_array && !output->empty()) {
    // The array is emptied here, so this has to come after the loops that read it. An empty output
    // array never gets here, and the items gathered from the stream then stand.
    if (own != nullptr) {
      state.output_items = std::move(own->find("output")->get_array());
    } else {
      state.output_items = output->get_array();
    }
    // A long item first seen here was kept as text with the items before
    // it: the listed output replaces them all, or they would come back as
    // its copies.
    state.spilled_items.clear();
  }
  if (auto usage = extract_usage(response)) out.emplace_back(std::move(*usage));
  if (response.is_object()) {
    // The response's own output is not copied into the record only to be
    // replaced: with a long answer it is the answer's size. Items no one
    // reads after this move into the record.
    Json items = Json::array();
    // Moving is allowed when nobody needs the items after completion: the caller has not asked for
    // them to last, and no client search is waiting. Otherwise the record gets copies and the
    // state keeps its list.
    if (!state.items_outlive_completion && state.client_searches.empty()) {
      items = Json(std::move(state.output_items));
      state.output_items.clear();
    } else {
      for (const auto& i : state.output_items) items.push_back(i);
    }
    out.emplace_back(ev::ProviderMetadata{with_output(response.get_object(), std::move(items))});
  } else {
    out.emplace_back(ev::ProviderMetadata{response});
  }
  ev::CompletionMetadata done;
  // A stop reason given by the caller, such as "max_tokens", goes before the response's own
  // status.
  done.stop_reason = stop_reason ? stop_reason : str(response, "status");
  done.provider_response_id = str(response, "id");
  out.emplace_back(std::move(done));
  return out;
}

}  // namespace

std::vector<InferenceEvent> finalize_successful_response(const Json& response, ResponsesStreamState& state,
                                                         std::optional<std::string> stop_reason) {
  return finalize_response(response, nullptr, state, std::move(stop_reason));
}

// A delta takes the phase recorded for its message, or the current phase when the id is empty or
// unknown. The id is marked as streamed, so the finished message does not repeat the text.
InferenceEvent text_delta_event(std::string_view item_id, std::string text, ResponsesStreamState& state) {
  const std::string* phase = &state.current_phase;
  if (!item_id.empty()) {
    if (auto it = state.message_phases.find(item_id); it != state.message_phases.end()) phase = &it->second;
    // Looked up by view first, so that a string is built for the first delta of a message and not
    // for each one.
    if (!state.streamed_message_ids.contains(item_id)) state.streamed_message_ids.emplace(item_id);
  }
  // An empty phase counts as the final answer here, though the event itself then carries no phase.
  if (phase->empty() || *phase == "final_answer") state.final_answer_emitted = true;
  ev::MessageDelta delta{std::move(text), std::nullopt};
  if (!phase->empty()) delta.phase = *phase;
  return delta;
}

void replace_record_output(ev::ProviderMetadata& record, Json output) {
  // The record's value must be an object. The new one is built whole from the old before it takes
  // its place.
  record.value = with_output(record.value.get_object(), std::move(output));
}

namespace {

// The item a stream announces: a compaction, a hosted tool, or a call of
// the client's tools starting.
std::vector<InferenceEvent> output_item_added_events(const Json& data, ResponsesStreamState& state) {
  std::vector<InferenceEvent> out;
  const Json* item = data.find("item");
  if (!item) return out;
  // Comes first, because the started-call lookups below read the names and ids it records. The
  // checks after it give at most one event for an item.
  record_output_item(*item, state);
  if (is_compaction_item(*item)) {
    out.push_back(compaction_event(*item, "started"));
    return out;
  }
  if (auto hosted = hosted_tool_call_started_from_item(*item)) {
    if (auto e = emit_hosted_tool_start_once(*hosted, state)) out.push_back(std::move(*e));
    return out;
  }
  if (auto computer = started_computer_call(*item)) {
    out.emplace_back(std::move(*computer));
  } else if (auto s = started_function_call(*item, state)) {
    out.emplace_back(std::move(*s));
  } else if (auto c = started_custom_tool_call(*item, state)) {
    out.emplace_back(std::move(*c));
  }
  return out;
}

// A finished item; the arguments its text leaves out are the ones streamed.
// With `own`, the item is taken from the event instead of copied.
std::vector<InferenceEvent> output_item_done_events(const Json& data, Json* own, ResponsesStreamState& state) {
  std::vector<InferenceEvent> out;
  const Json* found = data.find("item");
  if (!found) return out;
  // The event's item may be empty from here on, so the rest works on `item` and no longer on
  // `data`.
  Json item = own != nullptr ? std::move(*own) : *found;
  auto item_type = str(item, "type");
  auto id = str(item, "id");
  if (id && item_type) {
    const char* key = *item_type == "function_call" ? "arguments" : *item_type == "custom_tool_call" ? "input" : nullptr;
    // Filled in only if the member is missing; an empty string that was sent is kept. Without
    // this, a function call would go out with "{}" and a patch with no text.
    if (key && !item.find(key)) {
      if (auto it = state.tool_arguments.find(*id); it != state.tool_arguments.end()) {
        // Long arguments are shared with the state's buffer, short ones are copied.
        item.get_object().insert_or_assign(key, it->second.str().size() >= kShareArgumentsFrom
                                                    ? Json(it->second.share())
                                                    : Json(it->second.str()));
      }
    }
  }
  // Must come before the recording, which takes over a shared buffer but copies a plain string.
  share_call_arguments(item);
  record_output_item(item, state);
  if (is_compaction_item(item)) out.push_back(compaction_event(item, "completed"));
  if (auto e = message_delta_from_done_item(item, state)) out.push_back(std::move(*e));
  if (is_client_executed_tool_search(item)) {
    state.client_searches.push_back(item);
    if (auto start = hosted_tool_call_started_from_item(item)) {
      if (auto e = emit_hosted_tool_start_once(*start, state)) out.push_back(std::move(*e));
    }
  } else if (auto done = hosted_tool_call_completed_from_item(item)) {
    for (auto& e : emit_hosted_tool_completed_events(*done, state)) out.push_back(std::move(e));
  }
  for (auto& call : extract_tool_calls_from_item(item, state.tool_name_mapper)) {
    if (auto e = emit_tool_call_once(call, state)) out.push_back(std::move(*e));
  }
  // Last, since it gives the item away and the steps above still read it.
  if (auto e = completed_output_item(std::move(item), state)) out.push_back(std::move(*e));
  return out;
}

// A call's arguments, streamed in pieces or sent whole at the end.
// With `own`, the event's data, whose arguments are taken instead of copied.
std::vector<InferenceEvent> tool_arguments_events(const std::string& type, const Json& data, Json* own,
                                                  bool args_delta, ResponsesStreamState& state) {
  std::vector<InferenceEvent> out;
  // A missing item id becomes the empty key, so pieces without an id gather in one buffer.
  auto item_id = str(data, "item_id").value_or("");
  if (args_delta) {
    auto text = str(data, "delta");
    if (!text) return out;
    std::string piece = std::move(*text);
    state.tool_arguments[item_id].append(piece);
    // Consumers know the call by its call id: if fc_1 was recorded with call_9, the delta carries
    // call_9. An item not recorded is passed on under its own id.
    std::string call_id = item_id;
    if (auto it = state.tool_call_ids.find(item_id); it != state.tool_call_ids.end()) call_id = it->second;
    out.emplace_back(ev::ToolCallDelta{call_id, piece});
  } else {
    // Parsed against what the deltas built, equal arguments arrive as that
    // same buffer; others replace it.
    const std::string_view key = type == "response.function_call_arguments.done" ? "arguments" : "input";
    const Json* full = data.find(key);
    if (full != nullptr && full->is_string()) {
      Json* mine = own != nullptr ? own->find(key) : nullptr;
      if (mine != nullptr) share_long_string(*mine);
      // The whole text replaces the pieces. No event is given here; the call is reported with its
      // finished item or the completed response.
      state.tool_arguments[item_id].assign(shared_of(mine != nullptr ? *mine : *full));
    }
  }
  return out;
}

}  // namespace

namespace {

// With `own`, the event's data given up to the events: a finished item or
// a completed response is taken from it instead of copied.
std::vector<InferenceEvent> events_of(const ResponsesEvent& event, Json* own, ResponsesStreamState& state) {
  std::vector<InferenceEvent> out;
  const Json& data = event.data;
  // The type inside the data goes before the event's name, which serves when the data has none.
  std::string type = str(data, "type").value_or(event.event.value_or(""));
  if (auto protocol = computer_protocol_error(type, data)) {
    // Copied into the state first, because the next line moves the text away.
    state.protocol_error = *protocol;
    out.emplace_back(ev::InferenceFailure{std::move(*protocol)});
    return out;
  }
  if (type == "error" || type == "response.failed") {
    // The stream is over but not completed: `completed` is set in finalize_response alone.
    state.terminal = true;
    out.emplace_back(ev::InferenceFailure{stream_error_message(data, type)});
    return out;
  }
  if (type == "response.created") {
    const Json* r = data.find("response");
    std::optional<std::string> id = r ? str(*r, "id") : std::nullopt;
    // A created event without a response id clears the one held before.
    state.response_id = std::move(id);
    return out;
  }
  if (type == "response.completed" || type == "response.done") {
    const Json* r = data.find("response");
    // Even with no response in the event, the usual closing events are given, and the items
    // gathered so far go into the record.
    if (r == nullptr) return finalize_response(Json::object(), nullptr, state, std::nullopt);
    return finalize_response(*r, own != nullptr ? own->find("response") : nullptr, state, std::nullopt);
  }
  if (type == "response.incomplete") {
    const Json* r = data.find("response");
    // A copy of its own, so its output can be taken below whichever overload was called.
    Json response = r ? *r : Json::object();
    const Json* reason = at_path(response, "incomplete_details", "reason");
    // Running into the token limit counts as a completed answer with the stop reason "max_tokens";
    // any other reason is a failure.
    if (reason && reason->as_str() == std::string_view("max_output_tokens")) {
      return finalize_response(response, &response, state, std::string("max_tokens"));
    }
    state.terminal = true;
    out.emplace_back(ev::InferenceFailure{stream_error_message(data, type)});
    return out;
  }
  if (type == "response.output_item.added") return output_item_added_events(data, state);
  if (type == "response.output_item.done") {
    return output_item_done_events(data, own != nullptr ? own->find("item") : nullptr, state);
  }
  if (type == "response.output_text.delta") {
    const Json* id_value = data.find("item_id");
    // A view into the event's data, valid while the event is; the id is not copied for each delta.
    std::string_view item_id = id_value && id_value->as_str() ? *id_value->as_str() : std::string_view();
    if (auto text = str(data, "delta")) {
      out.push_back(text_delta_event(item_id, std::move(*text), state));
    } else if (!item_id.empty()) {
      state.streamed_message_ids.emplace(item_id);  // still streamed, though this piece says nothing
    }
    return out;
  }
  bool reasoning_delta = type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta";
  bool reasoning_done = type == "response.reasoning_text.done" || type == "response.reasoning_summary_text.done";
  if (reasoning_delta || reasoning_done) {
    auto key = reasoning_content_key(type, data);
    if (reasoning_delta) {
      if (key) state.reasoning_delta_keys.insert(*key);
      if (auto text = str(data, "delta")) out.emplace_back(ev::ReasoningDelta{std::move(*text)});
    } else if (!key || !state.reasoning_delta_keys.count(*key)) {
      if (auto text = str(data, "text")) out.emplace_back(ev::ReasoningDelta{*text});
    }
    return out;
  }
  bool args_delta = type == "response.function_call_arguments.delta" || type == "response.custom_tool_call_input.delta";
  bool args_done = type == "response.function_call_arguments.done" || type == "response.custom_tool_call_input.done";
  if (args_delta || args_done) return tool_arguments_events(type, data, own, args_delta, state);
  if (type == "response.web_search_call.searching") {
    if (auto id = str(data, "item_id")) {
      // The start is marked under the item's id, so the search item with that id does not start it
      // again.
      if (auto e = emit_hosted_tool_start_once(ev::HostedToolCallStarted{*id, "web_search"}, state)) out.push_back(std::move(*e));
    }
  }
  // An event type not handled above gives no events and leaves the state as it was.
  return out;
}

}  // namespace

// Leaves the event as it is, at the price of copying the items and the response that are kept.
std::vector<InferenceEvent> events_from_sse_event(const ResponsesEvent& event, ResponsesStreamState& state) {
  return events_of(event, nullptr, state);
}

std::vector<InferenceEvent> events_from_sse_event(ResponsesEvent& event, ResponsesStreamState& state) {
  // The event's data may be partly emptied afterwards, so the caller reads what it needs from it
  // beforehand. Data that is not an object has no members to take and goes the copying way.
  return events_of(event, event.data.is_object() ? &event.data : nullptr, state);
}

}  // namespace kelvo_ext_openai_responses
