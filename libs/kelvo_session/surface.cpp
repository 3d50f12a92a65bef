/*
 * Converts a tab's location to and from JSON, and carries views out of a session and input into
 * it. create makes a watch channel for views and an unbounded one for input, keeping one end of
 * each in the surface. publish replaces the watched snapshot, while next_input first takes input
 * already queued and only then waits. Both a time-out and a closed channel yield no input, so
 * closed_ is what tells them apart.
 */
#include "kelvo_session/surface.hpp"

#include "kelvo_base/async/time.hpp"

namespace kelvo_session {

namespace {

// Null both when the JSON is not an object and when the key is absent. The result points into
// `json`, which must outlive it.
const kelvo_base::Json* member(const kelvo_base::Json& json, std::string_view key) {
  const kelvo_base::JsonObject* object = json.if_object();
  if (object == nullptr) return nullptr;
  return object->find(key);
}

std::string required_text(const kelvo_base::Json& json, std::string_view key) {
  const kelvo_base::Json* value = member(json, key);
  if (value == nullptr) throw kelvo_base::JsonError("missing field `" + std::string(key) + "`");
  if (!value->is_string()) throw kelvo_base::JsonError("invalid type: expected a string for `" + std::string(key) + "`");
  return value->get_string();
}

// Writes through both pointers after suspending, so the receiver and the flag must stay in place
// until the task is done.
kelvo_base::Task<std::optional<NativeInput>> receive(kelvo_base::MpscReceiver<NativeInput>* input, bool* closed) {
  std::optional<NativeInput> got = co_await input->recv();
  if (!got) *closed = true;
  co_return got;
}

}  // namespace

kelvo_base::Json native_tab_location_to_json(const NativeTabLocation& location) {
  kelvo_base::JsonObject object;
  if (const auto* team = std::get_if<native_tab_location::Team>(&location)) {
    object.insert_or_assign("view", kelvo_base::Json("team"));
    object.insert_or_assign("team_id", kelvo_base::Json(team->team_id));
    object.insert_or_assign("member_id", kelvo_base::Json(team->member_id));
  } else if (const auto* roadmap = std::get_if<native_tab_location::Roadmap>(&location)) {
    object.insert_or_assign("view", kelvo_base::Json("roadmap"));
    // A roadmap without a path is written with an explicit null, which the reader below takes as
    // none, just like a missing key.
    object.insert_or_assign("path", roadmap->path ? kelvo_base::Json(roadmap->path->string()) : kelvo_base::Json());
  } else {
    object.insert_or_assign("view", kelvo_base::Json("thread"));
  }
  return kelvo_base::Json(std::move(object));
}

NativeTabLocation native_tab_location_from_json(const kelvo_base::Json& json) {
  const std::string view = required_text(json, "view");
  if (view == "thread") return native_tab_location::Thread{};
  if (view == "team") return native_tab_location::Team{required_text(json, "team_id"), required_text(json, "member_id")};
  if (view == "roadmap") {
    const kelvo_base::Json* path = member(json, "path");
    if (path == nullptr || path->is_null()) return native_tab_location::Roadmap{};
    if (!path->is_string()) throw kelvo_base::JsonError("invalid type: expected a string for `path`");
    return native_tab_location::Roadmap{std::filesystem::path(path->get_string())};
  }
  throw kelvo_base::JsonError("unknown variant `" + view + "`, expected one of `thread`, `team`, `roadmap`");
}

NativeSurface::Ends NativeSurface::create() {
  // The watched value starts as a null pointer, so a receiver can see null until the first
  // publish.
  auto [view_tx, view_rx] = kelvo_base::watch<SharedViewState>(SharedViewState());
  auto [input_tx, input_rx] = kelvo_base::unbounded_channel<NativeInput>();
  return Ends{NativeSurface(std::move(view_tx), std::move(input_rx)), std::move(view_rx), std::move(input_tx)};
}

void NativeSurface::publish(NativeViewState state) {
  // Overwrites whatever branch the caller put in the state with the surface's own.
  state.branch = branch;
  view_.send(std::make_shared<const NativeViewState>(std::move(state)));
}

std::optional<NativeInput> NativeSurface::try_next_input() {
  std::optional<NativeInput> got = input_.try_recv();
  // Checked only when nothing was received, so input still queued is handed out before the surface
  // reports itself closed.
  if (!got && input_.is_closed()) closed_ = true;
  return got;
}

kelvo_base::Task<std::optional<NativeInput>> NativeSurface::next_input(std::chrono::steady_clock::duration timeout) {
  if (auto ready = try_next_input()) co_return ready;
  if (closed_) co_return std::nullopt;
  auto waiting = kelvo_base::select(receive(&input_, &closed_), kelvo_base::sleep(timeout));
  auto first = co_await std::move(waiting);
  // The index follows the order of the select arguments: 1 means the sleep ended first, 0 holds
  // what receive returned, which is itself empty if the channel closed.
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

}  // namespace kelvo_session
