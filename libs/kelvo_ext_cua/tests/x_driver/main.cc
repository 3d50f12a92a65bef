// kelvo-test-cua-x TOOL ARGUMENTS_JSON RESULT_PATH
//
// The tests' runner launcher for the desktop tools on an X display (the
// DISPLAY it inherits): observations are grabbed through XCB and encoded as
// PNG, input goes through `xdotool`. It speaks the launcher protocol of the
// runner transport: the result document {"driver_version", "is_error",
// "observation"} goes to RESULT_PATH (through its ".tmp" twin) and
// {"result_file": RESULT_PATH} to standard output. Exits 2 when the call
// cannot be answered at all.
//
// Pixel input is mapped back from the latest capture of the call's session
// (the PNG may be scaled down), kept in $KELVO_CUA_X_HOME (else
// /tmp/kelvo-cua-x-<uid>), one file per session label.
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"

// Each process answers one tool call: main parses the arguments, run_tool opens the display and
// branches on the tool name, and write_result puts the answer in place before its path is printed.
// Windows are looked up over XCB, and a capture saves the region it grabbed under the session
// label. A later pointer call, in a process of its own, reads that file through to_screen to turn
// picture pixels into root coordinates, so a capture of the same target has to come first. Input
// becomes xdotool command lines. A Refusal still yields a result document and exit 0, while a
// std::exception reaching main ends in exit 2.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using kelvo_base::Error;
using kelvo_base::Json;

constexpr const char* kDriverVersion = "0.34.0";

// A refusal that the driver answers as an error observation (the call itself
// was answered; the model sees why it did nothing).
struct Refusal {
  // Refusal has no std::exception base, so only the inner handler around run_tool in main catches
  // it. Thrown from outside that call, it would end the program.
  std::string message;
};

// ---- X connection ----------------------------------------------------------

struct Display {
  xcb_connection_t* conn = nullptr;
  // Points into the connection's own setup data, so it is valid only until the disconnect.
  xcb_screen_t* screen = nullptr;
  Display() {
    int preferred = 0;
    conn = xcb_connect(nullptr, &preferred);
    // xcb_connect returns a connection object even on failure, and that object still has to be
    // released. The destructor does not run when the constructor throws, hence the disconnect
    // here.
    if (xcb_connection_has_error(conn) != 0) {
      xcb_disconnect(conn);
      throw Error("cannot open the X display");
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    // The screen number comes from the display name: ":5.1" gives preferred 1 and one step to the
    // second screen, ":5" gives 0 and no step.
    for (int i = 0; i < preferred && it.rem > 0; ++i) xcb_screen_next(&it);
    screen = it.data;
  }
  ~Display() { xcb_disconnect(conn); }
  // A copy would disconnect the same connection a second time.
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;
};

// XCB replies are malloc'ed blocks that the caller must release with free.
template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

// A failed request gives a null reply, which becomes an empty pointer. Callers must test it before
// use.
template <class Reply>
ReplyPtr<Reply> owned(Reply* reply) {
  return ReplyPtr<Reply>(reply, &std::free);
}

// The 0 means "create the atom if it is missing", so a name nobody has used yet still gets an
// atom. Each call is a round trip to the server.
xcb_atom_t atom(const Display& x, const char* name) {
  auto reply = owned(xcb_intern_atom_reply(x.conn, xcb_intern_atom(x.conn, 0, std::strlen(name), name), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

struct WindowInfo {
  std::uint32_t id = 0;
  // Empty when the window carries no usable _NET_WM_PID; target_window then refuses the window and
  // list_apps skips it.
  std::optional<std::uint32_t> pid;
  std::string title;
  int x = 0, y = 0;  // on the root window
  int width = 0, height = 0;
};

// Gives nothing for a window that is gone, not viewable, or override-redirect (the kind menus and
// tooltips use). Each request can fail by itself, since a window may vanish between two of them,
// so each reply is tested. A missing pid or title does not reject the window.
std::optional<WindowInfo> window_info(const Display& x, xcb_window_t window) {
  auto attributes = owned(xcb_get_window_attributes_reply(x.conn, xcb_get_window_attributes(x.conn, window), nullptr));
  if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE || attributes->override_redirect) {
    return std::nullopt;
  }
  auto geometry = owned(xcb_get_geometry_reply(x.conn, xcb_get_geometry(x.conn, window), nullptr));
  // Geometry positions are relative to the parent, so the window's own corner (0, 0) is translated
  // to the root instead. That holds at any nesting depth.
  auto place = owned(xcb_translate_coordinates_reply(
      x.conn, xcb_translate_coordinates(x.conn, window, x.screen->root, 0, 0), nullptr));
  if (!geometry || !place) return std::nullopt;
  WindowInfo info;
  info.id = window;
  info.x = place->dst_x;
  info.y = place->dst_y;
  info.width = geometry->width;
  info.height = geometry->height;
  auto pid = owned(xcb_get_property_reply(
      x.conn, xcb_get_property(x.conn, 0, window, atom(x, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1), nullptr));
  // The request asks for one 32-bit unit and the length is counted in bytes, so 4 means exactly
  // one value. A missing property or one of another type gives 0.
  if (pid && xcb_get_property_value_length(pid.get()) == 4) {
    info.pid = *static_cast<std::uint32_t*>(xcb_get_property_value(pid.get()));
  }
  // The length is in four-byte units, so at most 256 * 4 = 1024 bytes of the title are read and a
  // longer one is cut.
  auto name = owned(xcb_get_property_reply(
      x.conn, xcb_get_property(x.conn, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr));
  if (name) {
    info.title.assign(static_cast<const char*>(xcb_get_property_value(name.get())),
                      static_cast<std::size_t>(xcb_get_property_value_length(name.get())));
    info.title = kelvo_base::from_utf8_lossy(info.title);
  }
  return info;
}

// The application windows: the viewable children of the root window (the
// tests' display runs no window manager).
std::vector<WindowInfo> top_windows(const Display& x) {
  std::vector<WindowInfo> out;
  auto tree = owned(xcb_query_tree_reply(x.conn, xcb_query_tree(x.conn, x.screen->root), nullptr));
  if (!tree) throw Error("cannot list the X windows");
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  // The server lists children in stacking order, bottom first, and the result keeps that order.
  // Windows that window_info rejects are left out.
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    if (auto info = window_info(x, children[i])) out.push_back(std::move(*info));
  }
  return out;
}

Json window_json(const WindowInfo& w) {
  Json out = Json::object();
  // The "pid" member is there even when the pid is unknown, holding an empty Json instead of a
  // number.
  out["pid"] = w.pid ? Json(*w.pid) : Json();
  out["window_id"] = Json(w.id);
  out["title"] = Json(w.title);
  out["bounds"] = Json{{"x", w.x}, {"y", w.y}, {"width", w.width}, {"height", w.height}};
  return out;
}

// The exact window of the call's pid and window_id.
WindowInfo target_window(const Display& x, const Json& args) {
  // A value that as_u64 cannot give counts as 0. Window id 0 names no window, so it ends in the
  // "no such window" refusal.
  const std::uint64_t pid = args.at("pid").as_u64().value_or(0);
  const std::uint64_t id = args.at("window_id").as_u64().value_or(0);
  // Checked before the cast to 32 bits, which would turn 4294967297 into window 1.
  if (id > UINT32_MAX) throw Refusal{"no such window"};
  std::optional<WindowInfo> info = window_info(x, static_cast<xcb_window_t>(id));
  if (!info) throw Refusal{"no such window"};
  // The server can give a closed window's id to a new one, so the pid has to match too before the
  // window is used.
  if (!info->pid || *info->pid != pid) throw Refusal{"the window belongs to another process"};
  return *info;
}

// ---- captures --------------------------------------------------------------

struct CaptureState {
  // Compared with the capture_id a pointer call may send, to tell whether the caller still works
  // from this picture.
  std::string capture_id;
  std::uint32_t window_id = 0;  // 0: the desktop
  int origin_x = 0, origin_y = 0, width = 0, height = 0;  // the grabbed region on the root
  std::uint32_t png_width = 0, png_height = 0;
};

// A variable that is set but empty counts as unset.
fs::path state_root() {
  if (const char* home = std::getenv("KELVO_CUA_X_HOME"); home != nullptr && *home != '\0') return home;
  return "/tmp/kelvo-cua-x-" + std::to_string(::getuid());
}

// The session label becomes a file name, so it is held to 1 to 128 letters, digits and "-". "ab-1"
// gives ab-1.json under the state root, while a label with "/" or "." throws and cannot name a
// path elsewhere.
fs::path state_file(const Json& args) {
  const Json* session = args.find("session");
  if (session == nullptr || !session->is_string() || session->get_string().empty() ||
      session->get_string().size() > 128) {
    throw Error("the call names no session");
  }
  for (char c : session->get_string()) {
    // The cast matters: std::isalnum is undefined for negative values, which a plain char may
    // hold.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') throw Error("bad session label");
  }
  return state_root() / (session->get_string() + ".json");
}

// Replaces the session's earlier capture, of whatever window, so only the newest can be used for
// pointer input.
void save_state(const Json& args, const CaptureState& s) {
  const fs::path path = state_file(args);
  fs::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0700);
  Json doc{{"capture_id", s.capture_id}, {"window_id", s.window_id}, {"origin_x", s.origin_x},
           {"origin_y", s.origin_y},     {"width", s.width},         {"height", s.height},
           {"png_width", s.png_width},   {"png_height", s.png_height}};
  // The temporary stream closes at the end of this statement, before the capture is answered.
  std::ofstream(path, std::ios::trunc) << kelvo_base::to_json_string(doc);
}

// No file means that the session has not captured anything yet, which to_screen turns into a
// refusal. The member names must stay the same as in save_state.
std::optional<CaptureState> load_state(const Json& args) {
  std::ifstream in(state_file(args));
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  Json doc = kelvo_base::parse_json(text.str());
  CaptureState s;
  s.capture_id = doc.at("capture_id").get_string();
  s.window_id = static_cast<std::uint32_t>(*doc.at("window_id").as_u64());
  s.origin_x = static_cast<int>(*doc.at("origin_x").as_i64());
  s.origin_y = static_cast<int>(*doc.at("origin_y").as_i64());
  s.width = static_cast<int>(*doc.at("width").as_i64());
  s.height = static_cast<int>(*doc.at("height").as_i64());
  s.png_width = static_cast<std::uint32_t>(*doc.at("png_width").as_u64());
  s.png_height = static_cast<std::uint32_t>(*doc.at("png_height").as_u64());
  return s;
}

// Each byte gives two digits, high half first: 0xAF becomes "af", and 12 bytes become 24
// characters.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(raw.data(), static_cast<std::streamsize>(bytes));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// `rgb` must hold width * height * 3 bytes, rows from top to bottom without padding.
std::string encode_png(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t height) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this setjmp, so a failure in a later png_ call also
  // lands in this branch. The null tests come first because png_jmpbuf needs a valid `png`.
  if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw Error("cannot encode the screenshot");
  }
  // libpng hands over the encoded bytes in pieces. The io pointer is `out`, so the picture builds
  // up in memory.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(rgb.data() + static_cast<std::size_t>(y) * width * 3));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Grabs a region of the root window (clipped to the screen) as a PNG whose
// longest edge is at most `max_dimension` (0: native pixels) and records it
// as the session's latest capture.
Json capture(const Display& x, const Json& args, int left, int top, int width, int height, std::uint32_t window_id) {
  // The right and bottom edges are taken before left and top are raised to 0. With left -100 and
  // width 400, right is 300, left becomes 0 and the width 300; raising left first would give 400
  // and grab pixels beyond the window.
  const int right = std::min<int>(left + width, x.screen->width_in_pixels);
  const int bottom = std::min<int>(top + height, x.screen->height_in_pixels);
  left = std::max(left, 0);
  top = std::max(top, 0);
  width = right - left;
  height = bottom - top;
  if (width <= 0 || height <= 0) throw Refusal{"the window is off the screen"};
  // The root is grabbed, not the window, so anything lying over the window shows in the picture.
  // The server rejects a region that reaches outside the root, which is why the clipping comes
  // first.
  auto image = owned(xcb_get_image_reply(
      x.conn,
      xcb_get_image(x.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, x.screen->root, static_cast<std::int16_t>(left),
                    static_cast<std::int16_t>(top), static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height), ~0U),
      nullptr));
  if (!image) throw Error("cannot grab the screen");
  // Four bytes per pixel, so a 1024 pixel row takes 4096 bytes. The next test makes sure the reply
  // is long enough for the sampling loop.
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  if (image->depth < 24 || static_cast<std::size_t>(xcb_get_image_data_length(image.get())) < stride * height) {
    throw Error("the screen is not a 24-bit TrueColor display");
  }
  const std::uint8_t* pixels = xcb_get_image_data(image.get());  // B, G, R, X per pixel

  std::uint64_t max_dimension = 0;
  if (const Json* m = args.find("max_image_dimension"); m != nullptr) max_dimension = m->as_u64().value_or(0);
  std::uint32_t png_width = static_cast<std::uint32_t>(width);
  std::uint32_t png_height = static_cast<std::uint32_t>(height);
  const int longest = std::max(width, height);
  // Only shrinks. 1024x768 with a limit of 512 gives scale 0.5 and a 512x384 picture. The lower
  // bound of 1 keeps thin regions alive: 2000x1 with a limit of 500 would round its height of 0.25
  // to 0.
  if (max_dimension > 0 && static_cast<std::uint64_t>(longest) > max_dimension) {
    const double scale = static_cast<double>(max_dimension) / longest;
    png_width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(width * scale)));
    png_height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(height * scale)));
  }
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(png_width) * png_height * 3);
  for (std::uint32_t py = 0; py < png_height; ++py) {
    // Takes one source pixel per output pixel, without averaging. From 768 rows to 384, row 383
    // reads source row 766; the division rounds down, so the source index stays below the height.
    const std::size_t sy = static_cast<std::size_t>(py) * height / png_height;
    for (std::uint32_t px = 0; px < png_width; ++px) {
      const std::size_t sx = static_cast<std::size_t>(px) * width / png_width;
      const std::uint8_t* p = pixels + sy * stride + sx * 4;
      std::uint8_t* q = rgb.data() + (static_cast<std::size_t>(py) * png_width + px) * 3;
      // Swaps the server's blue-first order into the red-first order of an RGB picture.
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
    }
  }
  // Records the clipped region, not the one asked for, since to_screen maps back through exactly
  // the pixels in the picture.
  CaptureState state{"x11-" + random_hex(12), window_id, left, top, width, height, png_width, png_height};
  save_state(args, state);
  Json o = Json::object();
  o["capture_id"] = Json(state.capture_id);
  o["screenshot_png_b64"] = Json(kelvo_base::base64_encode(encode_png(rgb, png_width, png_height)));
  o["screenshot_mime_type"] = Json("image/png");
  o["screenshot_width"] = Json(png_width);
  o["screenshot_height"] = Json(png_height);
  return o;
}

// A capture pixel of the session's latest capture of `window_id`, on the root.
std::pair<int, int> to_screen(const Json& args, std::uint32_t window_id, const char* x_name, const char* y_name) {
  std::optional<CaptureState> state = load_state(args);
  // A window id of 0 asks for a desktop capture. As a session keeps one capture, observing a
  // window makes an earlier desktop capture unusable for move_cursor, and the other way round.
  if (!state || state->window_id != window_id) throw Refusal{"observe the target before pixel input"};
  // The capture_id is optional; without it the latest capture is used.
  if (const Json* id = args.find("capture_id"); id != nullptr && id->is_string() && id->get_string() != state->capture_id) {
    throw Refusal{"stale capture_id; observe again"};
  }
  const double px = args.at(x_name).as_f64().value_or(0);
  const double py = args.at(y_name).as_f64().value_or(0);
  if (px >= state->png_width || py >= state->png_height) throw Refusal{"coordinates exceed the capture"};
  // Scales from picture to region, then adds the region's corner. For a 1000x800 region at (200,
  // 100) shown as 500x400, pixel (250, 100) gives 200 + 500 = 700 and 100 + 200 = 300.
  return {state->origin_x + static_cast<int>(px * state->width / state->png_width),
          state->origin_y + static_cast<int>(py * state->height / state->png_height)};
}

// ---- xdotool ---------------------------------------------------------------

// Runs xdotool with `args` for at most ten seconds; its error text on failure.
void xdotool(std::vector<std::string> args) {
  // The program name goes first as argv[0], which leaves the subcommand at args[1] for the failure
  // message. Callers must pass at least one argument.
  args.insert(args.begin(), "xdotool");
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) throw Error("cannot run xdotool");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Both pipe ends close on exec, but the copy at descriptor 2 stays open in the child. Once the
  // parent closes its write end, the child's exit is what ends the reading below.
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv;
  // These pointers lead into `args`, which must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Looks xdotool up in PATH and passes the environment on, so that it reaches the same DISPLAY as
  // the XCB connection.
  const int rc = ::posix_spawnp(&pid, "xdotool", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  if (rc != 0) {
    ::close(err[0]);
    throw Refusal{"xdotool is not installed"};
  }
  // Its standard error until it closes (the run ends), ten seconds at most.
  std::string text;
  bool hung = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Recomputed on each turn against a fixed end, so output that trickles in cannot stretch the
    // ten seconds.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd pf{err[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) == 0) {
      hung = true;
      break;
    }
    char buffer[512];
    const ssize_t n = ::read(err[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on after the text is full, because a child blocked on a full pipe would never
    // exit. The text stays below 4096 + 512 bytes.
    if (text.size() < 4096) text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  int status = 0;
  // The kill keeps the wait that follows from blocking on a hung child. A killed child has no
  // normal exit status, so this case ends in the refusal below as well.
  if (hung) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw Refusal{"xdotool " + args[1] + " failed: " + kelvo_base::from_utf8_lossy(text)};
  }
}

// ["ctrl", "shift"] with key "a" gives "ctrl+shift+a". With an empty key it gives "ctrl+shift+",
// whose last "+" pointer_action removes. Modifiers that are not an array are ignored.
std::string modifier_chord(const Json& args, std::string key) {
  const Json* modifiers = args.find("modifiers");
  if (modifiers == nullptr || !modifiers->is_array()) return key;
  std::string chord;
  for (const Json& m : modifiers->get_array()) chord += m.get_string() + "+";
  return chord + key;
}

// Pointer actions go in one xdotool run, so that they reach the server in
// order; held modifiers wrap them. (The --sync options would wait for ever
// when the pointer or window is already where it is sent.)
void pointer_action(const Json& args, std::vector<std::string> steps) {
  std::string chord = modifier_chord(args, "");
  if (chord.empty()) return xdotool(std::move(steps));
  chord.pop_back();  // the trailing "+"
  // With ctrl held, {"mousemove", "10", "20"} becomes keydown ctrl mousemove 10 20 keyup ctrl.
  steps.insert(steps.begin(), {"keydown", chord});
  steps.insert(steps.end(), {"keyup", chord});
  xdotool(std::move(steps));
}

// The X keysym of a key name the model is likely to use.
std::string keysym(const std::string& key) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"enter", "Return"},     {"return", "Return"}, {"tab", "Tab"},       {"escape", "Escape"},
      {"esc", "Escape"},       {"backspace", "BackSpace"}, {"delete", "Delete"}, {"space", "space"},
      {"up", "Up"},            {"down", "Down"},     {"left", "Left"},     {"right", "Right"},
      {"home", "Home"},        {"end", "End"},       {"pageup", "Prior"},  {"pagedown", "Next"}};
  std::string lower;
  for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [name, sym] : kNames) {
    if (lower == name) return sym;
  }
  // The lower-case copy serves only the table lookup; other names go on in their own case, which
  // matters to X keysyms. "F5" passes unchanged, while "ctrl+a" is refused for its "+", so chords
  // have to come through the modifiers.
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') throw Refusal{"unknown key " + key};
  }
  return key;
}

std::string number(int value) { return std::to_string(value); }

// Focuses the window for foreground delivery; background delivery sends the
// events to it without changing the focus.
std::vector<std::string> delivery(const Json& args, const WindowInfo& window, std::vector<std::string> call) {
  // A missing mode, or any value other than "foreground", means background delivery.
  const Json* mode = args.find("delivery_mode");
  if (mode != nullptr && mode->is_string() && mode->get_string() == "foreground") {
    call.insert(call.begin(), {"windowfocus", std::to_string(window.id)});
  } else {
    // call[0] is the xdotool subcommand and its options must directly follow it, ahead of any
    // "--". {"key", "--", "a"} for window 77 becomes key --window 77 -- a.
    call.insert(call.begin() + 1, {"--window", std::to_string(window.id)});
  }
  return call;
}

// ---- tools -----------------------------------------------------------------

Json done(const char* action) { return Json{{"status", "done"}, {"action", action}}; }

Json run_tool(const std::string& tool, const Json& args) {
  // Lives for the whole call and disconnects on return as well as on a throw.
  Display x;
  if (tool == "list_windows") {
    Json windows = Json::array();
    for (const WindowInfo& w : top_windows(x)) windows.push_back(window_json(w));
    return Json{{"windows", std::move(windows)}};
  }
  if (tool == "list_apps") {
    Json apps = Json::array();
    std::vector<std::uint32_t> seen;
    for (const WindowInfo& w : top_windows(x)) {
      // One entry per process: later windows of a pid already seen are skipped, and so are windows
      // without a pid.
      if (!w.pid || std::find(seen.begin(), seen.end(), *w.pid) != seen.end()) continue;
      seen.push_back(*w.pid);
      std::string name;
      // The name stays empty if the process has ended by now. Linux cuts this name to 15
      // characters.
      std::getline(std::ifstream("/proc/" + std::to_string(*w.pid) + "/comm"), name);
      apps.push_back(Json{{"pid", *w.pid}, {"name", name}});
    }
    return Json{{"apps", std::move(apps)}};
  }
  if (tool == "get_desktop_state") {
    // The last 0 marks the capture as the desktop's, which is what move_cursor asks to_screen for.
    Json o = capture(x, args, 0, 0, x.screen->width_in_pixels, x.screen->height_in_pixels, 0);
    o["tree_markdown"] = Json("desktop " + number(x.screen->width_in_pixels) + "x" + number(x.screen->height_in_pixels));
    return o;
  }
  if (tool == "move_cursor") {
    const auto [sx, sy] = to_screen(args, 0, "x", "y");
    pointer_action(args, {"mousemove", number(sx), number(sy)});
    return done("move_cursor");
  }
  // Every tool from here on needs a pid and window_id that match. An unknown tool name passes this
  // check too, so it is reported as unknown only when the window exists.
  const WindowInfo window = target_window(x, args);
  if (tool == "get_window_state") {
    Json o = capture(x, args, window.x, window.y, window.width, window.height, window.id);
    o["window"] = window_json(window);
    o["tree_markdown"] = Json("window \"" + window.title + "\" (no accessibility tree on this display)");
    return o;
  }
  // Stands before all the input tools, so a call that names an element is refused before any event
  // is sent.
  if (args.find("element_token") != nullptr || tool == "set_value") {
    throw Refusal{"this display has no accessibility tree; use pixel input"};
  }
  if (tool == "click") {
    const auto [sx, sy] = to_screen(args, window.id, "x", "y");
    const std::string button = args.find("button") != nullptr ? args.at("button").get_string() : "left";
    // X numbers the buttons 1 left, 2 middle and 3 right. An unknown name counts as left.
    const char* code = button == "right" ? "3" : button == "middle" ? "2" : "1";
    const int count = static_cast<int>(args.find("count") != nullptr ? *args.at("count").as_i64() : 1);
    // The repeats come 40 ms apart, so that a count of 2 can arrive as a double click.
    pointer_action(args, {"mousemove", number(sx), number(sy), "click", "--repeat", number(count), "--delay", "40", code});
    return done("click");
  }
  if (tool == "drag") {
    const auto [fx, fy] = to_screen(args, window.id, "from_x", "from_y");
    const auto [tx, ty] = to_screen(args, window.id, "to_x", "to_y");
    // The button goes down at the first point and up at the second, with a single jump between
    // them.
    pointer_action(args, {"mousemove", number(fx), number(fy), "mousedown", "1", "mousemove", number(tx), number(ty),
                          "mouseup", "1"});
    return done("drag");
  }
  if (tool == "scroll") {
    const auto [sx, sy] = to_screen(args, window.id, "x", "y");
    const std::string direction = args.at("direction").get_string();
    // X delivers wheel steps as clicks of buttons 4 to 7. Any direction other than up, down or
    // left scrolls right.
    const char* code = direction == "up" ? "4" : direction == "down" ? "5" : direction == "left" ? "6" : "7";
    int amount = static_cast<int>(args.find("amount") != nullptr ? *args.at("amount").as_i64() : 3);
    // A page counts as ten wheel steps, so a page scroll without an amount sends 3 * 10 = 30
    // clicks.
    if (args.find("by") != nullptr && args.at("by").get_string() == "page") amount *= 10;
    pointer_action(args, {"mousemove", number(sx), number(sy), "click", "--repeat", number(amount), "--delay", "10", code});
    return done("scroll");
  }
  if (tool == "press_key") {
    xdotool(delivery(args, window, {"key", "--", modifier_chord(args, keysym(args.at("key").get_string()))}));
    return done("press_key");
  }
  if (tool == "type_text") {
    const std::string& text = args.at("text").get_string();
    // The whole text is checked before typing starts, so a refusal leaves nothing half typed.
    for (unsigned char c : text) {
      if (c >= 0x80) throw Refusal{"typing needs ASCII text"};
    }
    // The "--" ends the options, so text such as "-5" is typed instead of being read as an option.
    xdotool(delivery(args, window, {"type", "--delay", "5", "--", text}));
    return done("type_text");
  }
  if (tool == "bring_to_front") {
    xdotool({"windowraise", std::to_string(window.id), "windowfocus", std::to_string(window.id)});
    return done("bring_to_front");
  }
  if (tool == "set_window_frame") {
    // Fractions are cut toward zero: 10.9 becomes 10.
    auto coordinate = [&](const char* name) { return number(static_cast<int>(*args.at(name).as_f64())); };
    const std::string id = std::to_string(window.id);
    xdotool({"windowmove", id, coordinate("x"), coordinate("y"), "windowsize", id, coordinate("width"),
             coordinate("height")});
    return done("set_window_frame");
  }
  throw Refusal{"this driver serves the desktop tools only, not " + tool};
}

void write_result(const fs::path& result_path, const Json& document) {
  fs::create_directories(result_path.parent_path());
  ::chmod(result_path.parent_path().c_str(), 0700);
  fs::path twin = result_path;
  // The twin lies in the same directory, so the rename replaces the result in one step and a
  // reader never meets half a document. main insists on a .json path, which keeps the twin's name
  // different from the result's.
  twin.replace_extension(".tmp");
  {
    std::ofstream out(twin, std::ios::binary | std::ios::trunc);
    out << kelvo_base::to_json_string(document);
    // Flushing here brings out a write error before the rename, so a failed write does not replace
    // the result.
    if (!out.flush()) throw Error("cannot write " + twin.string());
  }
  fs::rename(twin, result_path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: kelvo-test-cua-x TOOL ARGUMENTS_JSON RESULT_PATH\n", stderr);
    return 2;
  }
  try {
    const std::string tool = argv[1];
    const Json arguments = kelvo_base::parse_json(argv[2]);
    const fs::path result_path = argv[3];
    if (!arguments.is_object()) throw Error("the arguments must be an object");
    // An absolute path means the same to the reader of standard output, whatever its working
    // directory.
    if (result_path.extension() != ".json" || !result_path.is_absolute()) {
      throw Error("the result path must be an absolute .json path");
    }
    Json document = Json::object();
    document["driver_version"] = Json(kDriverVersion);
    try {
      // Built apart from the document, so a refusal halfway through leaves no partial observation
      // in it.
      Json observation = run_tool(tool, arguments);
      document["is_error"] = Json(false);
      document["observation"] = std::move(observation);
    } catch (const Refusal& refusal) {
      document["is_error"] = Json(true);
      document["observation"] = Json{{"error", refusal.message}};
    }
    write_result(result_path, document);
    // Printed only after the rename, so whoever reads this line finds the finished file.
    std::printf("%s\n", kelvo_base::to_json_string(Json{{"result_file", result_path.string()}}).c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kelvo-test-cua-x: %s\n", error.what());
    return 2;
  }
}
