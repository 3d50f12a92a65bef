/*
 * Reaches a server process inside a hosted sandbox through HTTP calls alone and presents it as a
 * WebSocket message stream. Compute::install archives the payload, uploads it and runs a script on
 * it; Compute::open starts the launch line and returns a stream once the greeting line has
 * arrived. Output flows from the event-stream response through Events, which undoes the base64
 * lines, into a channel that a pump task fills and the stream empties into its frame decoder.
 * Input goes the other way as base64 posts. Until open() has built the stream, its own error paths
 * must stop the pump and the remote process; afterwards the stream's stop() does.
 */
#include "kelvo_app_client/remote/compute.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "kelvo_app_client/remote/ws_codec.hpp"
#include "kelvo_app_client/remote_client.hpp"
#include "kelvo_app_client/remote_client_stdio.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/channel.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_app_client::remote_client_stdio::compute {
namespace {

using kelvo_base::Error;
using kelvo_base::Json;

constexpr std::size_t kMaxEventLine = 8'388'608;
// The wrapper's largest block, 16,384 bytes, makes 21,848 base64 characters, so a whole output
// line fits well under this limit.
constexpr std::size_t kMaxUndecodedStdout = 32'767;
constexpr std::size_t kMaxStderrChars = 500;
// Counted before encoding: a full piece of 32,768 bytes is posted as 43,692 base64 characters.
constexpr std::size_t kStdinPiece = 32'768;
// Longer than the 120 s that run() grants a command, so the service has time to report its own
// timeout before the client gives up.
constexpr auto kPostLimit = std::chrono::seconds(180);
constexpr auto kUploadLimit = std::chrono::seconds(300);

// Inside single quotes the shell takes everything literally except the quote itself. That one
// closes the string, adds a double-quoted quote and opens the string again: it's becomes
// 'it'"'"'s'.
std::string quote_for_sandbox(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

// At most `limit` code points of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a code point and are not counted, so the cut falls only
    // where a new one starts. With limit 2, "aéb" is cut before the "b" and keeps three bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

// A missing value, a string or a floating-point number is not zero here, so run() takes an unclear
// exit code as a failure.
bool is_zero_integer(const Json* value) {
  if (!value) return false;
  if (value->is_uint()) return value->get_uint() == 0;
  if (value->is_int()) return value->get_int() == 0;
  return false;
}

std::string octal(std::uint64_t value, std::size_t width) {
  std::string digits;
  // The loop runs at least once, so zero still gives a digit. The width only pads: octal(420, 7)
  // gives "0000644".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  } while (value != 0);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

std::string gzip_level_one(const std::string& data) {
  z_stream stream{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own.
  if (deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw Error("gzip unavailable");
  // The bound leaves room for the whole result, so the single deflate call with Z_FINISH can
  // complete without a loop.
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  // Released before the result is checked, so the throw below does not leak the zlib state.
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw Error("gzip failed");
  return out;
}

// Turns a status outside the success range into an exception before the body is read; the message
// carries the status and reason, not the body.
kelvo_base::Task<kelvo_http_kit::HttpResponse> send_checked(std::shared_ptr<kelvo_http_kit::HttpClient> client,
                                                            kelvo_http_kit::HttpRequest request, std::string what) {
  auto sending = client->send(std::move(request));
  kelvo_http_kit::HttpResponse response = co_await std::move(sending);
  if (!response.is_success()) {
    throw Error(what + " returned " + std::to_string(response.status()) + " " + response.reason());
  }
  co_return response;
}

kelvo_base::Task<Json> post_exchange(std::shared_ptr<kelvo_http_kit::HttpClient> client,
                                     kelvo_http_kit::HttpRequest request, std::string path) {
  // Sending and reading the body are one task, so the time limit that post() puts around it covers
  // both.
  auto sending = send_checked(std::move(client), std::move(request), "ComputeSDK " + path);
  kelvo_http_kit::HttpResponse response = co_await std::move(sending);
  auto reading = response.read_all();
  std::string body = co_await std::move(reading);
  co_return kelvo_base::parse_json(body);
}

// The shared outcome of the output pump: set before its channel closes.
struct PumpOutcome {
  std::exception_ptr error;
};

// Has no normal return: even an orderly end of the response throws, so the pump records an error
// whenever it finishes without being aborted. The sender is borrowed from pump_output, whose frame
// outlives this task.
kelvo_base::Task<void> stream_output(std::shared_ptr<const Compute> compute, std::string path,
                                     kelvo_base::MpscSender<std::string>& out) {
  kelvo_http_kit::HttpRequest request;
  request.method = "GET";
  request.url = compute->base() + path;
  compute->authorize(request);
  request.headers.add("Accept", "text/event-stream");
  auto sending = send_checked(compute->client(), std::move(request), "ComputeSDK " + path);
  kelvo_http_kit::HttpResponse response = co_await std::move(sending);
  Events events;
  for (;;) {
    auto receiving = response.next_chunk();
    auto chunk = co_await std::move(receiving);
    if (!chunk) break;
    std::string bytes = events.feed(*chunk);
    // A chunk may hold just part of a line or an event without standard output; nothing is
    // forwarded then.
    if (bytes.empty()) continue;
    auto forwarding = out.send(std::move(bytes));
    co_await std::move(forwarding);
  }
  throw Error("ComputeSDK stream ended");
}

// Owns the only sender, so the channel closes when this task ends, by failure or by abort. The
// exception goes into the shared outcome instead of leaving the task, and open() looks at it
// there.
kelvo_base::Task<void> pump_output(std::shared_ptr<const Compute> compute, std::string path,
                                   kelvo_base::MpscSender<std::string> out, std::shared_ptr<PumpOutcome> outcome) {
  try {
    auto streaming = stream_output(std::move(compute), std::move(path), out);
    co_await std::move(streaming);
  } catch (...) {
    outcome->error = std::current_exception();
  }
}

// Callers spawn this and do not wait for it, so a failed request is logged here rather than thrown
// to nobody. The arguments are held by value because the stream that asked may already be gone.
kelvo_base::Task<void> kill_process(std::shared_ptr<const Compute> compute, std::string path) {
  try {
    auto killing = compute->post(path + "/kill", Json{{"signal", Json("SIGTERM")}});
    co_await std::move(killing);
  } catch (const std::exception& error) {
    std::cerr << "kelvo: could not stop the remote process " << path << ": " << kelvo_base::error_chain_text(error)
              << '\n';
  }
}

// The message stream over a sandbox process: frames come from the output
// pump, go out as "/stdin" posts in order, one at a time.
class ComputeMessageStream final : public remote_client::MessageStream,
                                   public std::enable_shared_from_this<ComputeMessageStream> {
 public:
  ComputeMessageStream(kelvo_base::Executor strand, std::shared_ptr<const Compute> compute, std::string path,
                       kelvo_base::MpscReceiver<std::string> output, kelvo_base::JoinHandle<void> pump,
                       std::string early)
      : strand_(std::move(strand)),
        compute_(std::move(compute)),
        path_(std::move(path)),
        output_(std::move(output)),
        pump_(std::move(pump)) {
    // These bytes arrived together with the greeting line and may already hold frames, so they
    // must enter the decoder before anything from the channel.
    decoder_.feed(early);
  }
  ~ComputeMessageStream() override { stop(); }

  kelvo_base::Executor executor() const override { return strand_; }

  kelvo_base::Task<std::optional<std::string>> read_text() override {
    for (;;) {
      // One chunk can complete several messages, so the decoder is emptied before more bytes are
      // awaited. A text message is returned, a close frame ends the stream, a ping is answered,
      // and other kinds are passed over.
      while (auto message = decoder_.next()) {
        using Kind = ws_codec::Message::Kind;
        if (message->kind == Kind::Text) co_return std::move(message->payload);
        if (message->kind == Kind::Close) co_return std::nullopt;
        if (message->kind == Kind::Ping) {
          // The pong takes the same lock as ordinary writes, so it cannot land between the pieces
          // of a message that is still being posted.
          auto answering = write_raw(ws_codec::encode_control(ws_codec::Role::Client, ws_codec::kPong,
                                                              message->payload));
          co_await std::move(answering);
        }
      }
      auto receiving = output_.recv();
      auto bytes = co_await std::move(receiving);
      // The end of the output looks the same to the caller as a close frame.
      if (!bytes) co_return std::nullopt;
      decoder_.feed(*bytes);
    }
  }

  kelvo_base::Task<void> write_text(std::string text) override {
    auto writing = write_raw(ws_codec::encode_message(ws_codec::Role::Client, text));
    co_await std::move(writing);
  }

  void shut_down() override {
    // Runs stop() on the strand, where the stream's other work belongs; the captured pointer keeps
    // the stream alive until then. The destructor calls stop() directly, since a shared pointer
    // can no longer be taken there.
    boost::asio::post(strand_, [self = shared_from_this()] { self->stop(); });
  }

 private:
  void stop() {
    // An explicit shutdown is followed by the destructor, and the flag keeps the second call from
    // sending another kill request.
    if (stopped_) return;
    stopped_ = true;
    pump_.abort();
    output_.close();
    try {
      kelvo_base::spawn(strand_, kill_process(compute_, path_));
    } catch (const std::exception&) {
      // The runtime is going away; the service ends the process itself.
    }
  }

  kelvo_base::Task<void> write_raw(std::string bytes) {
    // The lock is held across all posts of one message, because the remote side sees a single byte
    // stream and interleaved pieces would break the framing. A message of 70,000 bytes goes out as
    // 32,768, 32,768 and 4,464, each post awaited before the next.
    auto locking = write_mutex_.lock();
    auto guard = co_await std::move(locking);
    for (std::size_t at = 0; at < bytes.size(); at += kStdinPiece) {
      std::string piece = bytes.substr(at, kStdinPiece);
      auto posting = compute_->post(path_ + "/stdin", Json{{"data", Json(kelvo_base::base64_encode(piece))},
                                                           {"encoding", Json("base64")}});
      co_await std::move(posting);
    }
  }

  kelvo_base::Executor strand_;
  std::shared_ptr<const Compute> compute_;
  std::string path_;
  kelvo_base::MpscReceiver<std::string> output_;
  kelvo_base::JoinHandle<void> pump_;
  ws_codec::Decoder decoder_{ws_codec::Role::Client};
  kelvo_base::AsyncMutex write_mutex_;
  bool stopped_ = false;
};

// The first output line; the bytes after it are kept in `rest`. None at
// the end of output.
kelvo_base::Task<std::optional<std::string>> first_line(kelvo_base::MpscReceiver<std::string>& output,
                                                        std::string& rest) {
  std::string line;
  for (;;) {
    auto receiving = output.recv();
    auto bytes = co_await std::move(receiving);
    if (!bytes) co_return std::nullopt;
    line += *bytes;
    if (auto newline = line.find('\n'); newline != std::string::npos) {
      // Taken before the resize below drops these bytes. The newline stays on the returned line,
      // and open() trims it off before comparing.
      rest = line.substr(newline + 1);
      line.resize(newline + 1);
      co_return line;
    }
    // Output that shows no newline within 8,192 bytes is handed back as it is, so the greeting
    // comparison decides and the buffer stops growing.
    if (line.size() > 8192) co_return line;
  }
}

}  // namespace

// create() puts the ID into the URL path without escaping, so this check also keeps slashes and
// other separators out of it.
bool is_sandbox_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// os.read returns as soon as some output exists, so short messages are not held back until a block
// fills. Each block becomes one flushed line, because b64encode adds no line breaks. The child
// inherits standard input, which is how posted data reaches it, and the wrapper exits with the
// child's status. The launch line is quoted as one argument and arrives as sys.argv[1].
std::string launch_wrapper(std::string_view launch_line) {
  static constexpr std::string_view kWrapper =
      "import base64,os,subprocess,sys\n"
      "p=subprocess.Popen([\"sh\",\"-c\",sys.argv[1]],stdout=subprocess.PIPE)\n"
      "while block:=os.read(p.stdout.fileno(),16384):\n"
      " print(base64.b64encode(block).decode(),flush=True)\n"
      "sys.exit(p.wait())";
  return "exec python3 -u -c " + quote_for_sandbox(kWrapper) + " " + quote_for_sandbox(launch_line);
}

// Chunks may end anywhere, so an unfinished line waits in line_ for the next call: "event: std"
// followed by "out\n" is handled as one line.
std::string Events::feed(std::string_view chunk) {
  std::string out;
  while (!chunk.empty()) {
    auto newline = chunk.find('\n');
    std::string_view piece = chunk.substr(0, newline == std::string_view::npos ? chunk.size() : newline + 1);
    chunk.remove_prefix(piece.size());
    line_.append(piece);
    // Checked for unfinished lines too, so a line that never ends cannot grow without bound.
    if (line_.size() >= kMaxEventLine) throw Error("Oversized ComputeSDK event");
    if (piece.back() == '\n') {
      // The member is emptied before the line is handled, so it is ready for the next line and no
      // longer depends on its moved-from state.
      std::string complete = std::move(line_);
      line_.clear();
      line(complete, out);
    }
  }
  return out;
}

void Events::line(std::string_view text, std::string& out) {
  if (!kelvo_base::is_valid_utf8(text)) throw Error("ComputeSDK event is not UTF-8");
  std::string_view trimmed = kelvo_base::trim(text);
  if (trimmed.size() > 5 && trimmed.starts_with("event:")) {
    // The name stays in force for the data lines that follow, until another "event:" line replaces
    // it.
    event_ = std::string(kelvo_base::trim(trimmed.substr(6)));
    return;
  }
  if (!trimmed.starts_with("data:")) return;
  Json data = kelvo_base::parse_json(trimmed.substr(5));
  std::string piece;
  // Data without a text "chunk" leaves the piece empty, which still lets an exit event through.
  if (const Json* field = data.is_object() ? data.find("chunk") : nullptr; field && field->is_string()) {
    piece = field->get_string();
  }
  if (event_ == "stdout") {
    // Events need not line up with the wrapper's lines, so base64 is decoded only up to a newline:
    // "aGk" and then "=\n" give "hi".
    stdout_ += piece;
    for (auto newline = stdout_.find('\n'); newline != std::string::npos; newline = stdout_.find('\n')) {
      out += kelvo_base::base64_decode(kelvo_base::trim(std::string_view(stdout_).substr(0, newline)));
      stdout_.erase(0, newline + 1);
    }
    // Complete lines are already removed here, so only the unfinished remainder is measured.
    if (stdout_.size() > kMaxUndecodedStdout) throw Error("Malformed ComputeSDK stdout");
  } else if (event_ == "stderr") {
    // Replaces the earlier text: the exit message quotes just the latest stderr event.
    stderr_ = first_chars(piece, kMaxStderrChars);
  } else if (event_ == "exit" || event_ == "error") {
    // Thrown whatever the exit code was; it leaves through feed() and ends the pump.
    throw Error("Remote Kelvo stopped: " + stderr_);
  }
}

std::string payload_archive(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("Reading " + path + ": " + kelvo_base::os_error_message(errno));
  std::stringstream text;
  text << in.rdbuf();
  std::string data = text.str();
  struct stat st {};
  ::stat(path.c_str(), &st);

  // Starting from zero bytes gives every text field its terminator, so put() copies only the
  // characters. Values must fit their fields, as put() checks no bounds.
  std::string header(512, '\0');
  auto put = [&header](std::size_t offset, std::string_view value) {
    std::memcpy(header.data() + offset, value.data(), value.size());
  };
  put(0, "payload");
  put(100, octal(st.st_mode & 07777, 7));
  put(108, octal(0, 7));
  put(116, octal(0, 7));
  put(124, octal(data.size(), 11));
  put(136, octal(static_cast<std::uint64_t>(st.st_mtime), 11));
  // The tar checksum is taken with its own field read as eight spaces, so they are written first
  // and replaced by six digits, a zero byte and a space.
  put(148, "        ");
  header[156] = '0';
  // The literal is split because "\000" would be read as a single octal escape; the explicit
  // length keeps the zero byte inside the view.
  put(257, std::string_view("ustar\0" "00", 8));
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  put(148, octal(sum, 6));
  header[154] = '\0';
  header[155] = ' ';
  std::string archive = header + data;
  // Fills the last block: 1,000 bytes get 24 zeros, while 1,024 get none thanks to the outer
  // remainder. The two zero blocks after that mark the end of the archive.
  archive.append((512 - data.size() % 512) % 512, '\0');
  archive.append(1024, '\0');
  return gzip_level_one(archive);
}

std::shared_ptr<const Compute> Compute::create(std::string_view sandbox_id, KeySource key, ComputeOptions options) {
  if (!is_sandbox_id(sandbox_id)) throw Error("Invalid ComputeSDK sandbox ID");
  // An address in the options wins over the environment variable, and an empty variable counts as
  // unset. Trailing slashes are dropped because the path added below begins with one.
  std::string api = options.api;
  if (api.empty()) {
    const char* configured = std::getenv(std::string(kApiVariable).c_str());
    api = configured && *configured ? configured : std::string(kDefaultApi);
  }
  while (!api.empty() && api.back() == '/') api.pop_back();
  kelvo_http_kit::HttpClientOptions client_options;
  client_options.connect_timeout = std::chrono::seconds(15);
  client_options.extra_root_certificates_pem = options.extra_root_certificates_pem;
  auto client = kelvo_http_kit::HttpClient::create(client_options);
  return std::make_shared<const Compute>(api + "/api/v1/sandboxes/" + std::string(sandbox_id), std::move(key),
                                         std::move(client), options.greeting);
}

void Compute::authorize(kelvo_http_kit::HttpRequest& request) const {
  // Asked for on each request, so a changed key takes effect without a new Compute. With no key
  // this throws before anything is sent.
  std::optional<std::string> key = key_ ? key_() : std::nullopt;
  if (!key) throw Error("Configure your ComputeSDK API key in Zinto");
  request.headers.add("authorization", "Bearer " + *key, true);
}

kelvo_base::Task<Json> Compute::post(std::string path, Json body) const {
  kelvo_http_kit::HttpRequest request;
  request.method = "POST";
  request.url = base_ + path;
  authorize(request);
  request.headers.add("Accept", "application/json");
  request.headers.add("Content-Type", "application/json");
  request.body = kelvo_base::to_json_string(body);
  auto exchanging = post_exchange(client_, std::move(request), path);
  co_return co_await kelvo_base::timeout(kPostLimit, std::move(exchanging));
}

kelvo_base::Task<std::string> Compute::run(std::string script) const {
  auto posting = post("/commands", Json{{"command", Json(shell(script))}, {"timeoutMs", Json(std::uint64_t{120000})}});
  Json answer = co_await std::move(posting);
  const Json* code = answer.is_object() ? answer.find("exitCode") : nullptr;
  if (is_zero_integer(code)) {
    // A zero exit code was found, so the answer is known to be an object and needs no second
    // check.
    const Json* out = answer.find("stdout");
    if (!out || !out->is_string()) throw Error("Missing sandbox output");
    co_return out->get_string();
  }
  const Json* err = answer.is_object() ? answer.find("stderr") : nullptr;
  std::string text = err && err->is_string() ? std::string(kelvo_base::trim(err->get_string())) : std::string();
  throw Error("Sandbox setup failed: " + text);
}

kelvo_base::Task<void> Compute::install(const Payload& payload, std::string install_script) const {
  std::string path = payload.path.string();
  // Reading and compressing the file blocks, so it runs apart from the async tasks, with its own
  // copy of the path.
  auto archiving = kelvo_base::spawn_blocking([path] { return payload_archive(path); });
  std::string archive = co_await std::move(archiving);
  // No co_await comes between here and the last use, so the coroutine cannot move to another
  // thread while it holds this thread's generator.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string folder = "/tmp/kelvo-zinto-";
  // Two 64-bit values give 32 hex digits, highest first, so separate installs do not share a
  // folder.
  for (int half = 0; half < 2; ++half) {
    std::uint64_t value = generator();
    for (int i = 15; i >= 0; --i) folder.push_back(kHex[(value >> (i * 4)) & 0xF]);
  }
  auto beginning = post("/transfers", Json{{"direction", Json("upload")}, {"path", Json(folder)}});
  Json transfer = co_await std::move(beginning);
  const Json* url = transfer.is_object() ? transfer.find("uploadUrl") : nullptr;
  if (!url || !url->is_string()) throw Error("Missing ComputeSDK upload URL");
  if (!url->get_string().starts_with("https://")) throw Error("Expected HTTPS upload URL");
  const Json* id = transfer.find("transferId");
  if (!id || !id->is_string()) throw Error("Missing ComputeSDK transfer ID");

  kelvo_http_kit::HttpRequest upload;
  upload.method = "PUT";
  upload.url = url->get_string();
  upload.headers.add("Content-Type", "application/gzip");
  upload.body = std::move(archive);
  try {
    // Sent through the client directly rather than through post(), so the API key is not added to
    // a request for the upload address.
    auto sending = client_->send(std::move(upload));
    auto response = co_await kelvo_base::timeout(kUploadLimit, std::move(sending));
    if (!response.is_success()) throw Error("Zinto upload returned " + std::to_string(response.status()));
  } catch (const kelvo_base::TimeoutError&) {
    throw Error("Zinto upload timed out");
  } catch (const kelvo_http_kit::HttpError& error) {
    // Its text may carry the signed upload address.
    throw Error(std::string("Zinto upload failed (") + std::string(kelvo_http_kit::http_error_kind_name(error.kind())) +
                ")");
  }
  // The script may run only after this step, since it reads the uploaded file from the folder.
  auto completing = post("/transfers/" + id->get_string() + "/complete", Json::object());
  co_await std::move(completing);

  // The trap removes the file and then the folder whether or not the script succeeds, and rmdir
  // needs the folder empty. The script receives the payload on standard input. The folder name
  // holds just letters, digits, slashes and hyphens, so it needs no quoting.
  std::string command = "trap 'rm -f " + folder + "/payload; rmdir " + folder + "' EXIT\n" + shell(install_script) +
                        " < " + folder + "/payload";
  auto running = run(std::move(command));
  co_await std::move(running);
}

kelvo_base::Task<std::shared_ptr<remote_client::MessageStream>> Compute::open(std::string launch_line) const {
  auto starting = post("/processes", Json{{"command", Json(launch_wrapper(launch_line))}, {"stdin", Json(true)}});
  Json started = co_await std::move(starting);
  const Json* process = started.is_object() ? started.find("process") : nullptr;
  const Json* job = process && process->is_object() ? process->find("jobId") : nullptr;
  if (!job || !job->is_string()) throw Error("Missing sandbox job ID");
  std::string path = "/processes/" + job->get_string();

  auto strand = co_await boost::asio::this_coro::executor;
  // The pump and the stream hold their own copy of the client.
  auto copy = std::make_shared<const Compute>(*this);
  auto [out_tx, out_rx] = kelvo_base::mpsc_channel<std::string>(16);
  auto outcome = std::make_shared<PumpOutcome>();
  auto pump = kelvo_base::spawn(strand, pump_output(copy, path, std::move(out_tx), outcome));
  std::string rest;
  std::optional<std::string> line;
  try {
    // The task refers to out_rx and rest, both of which live in this frame until it has finished.
    auto reading = first_line(out_rx, rest);
    line = co_await kelvo_base::timeout(greeting_, std::move(reading));
  } catch (const kelvo_base::TimeoutError&) {
    // No stream exists yet to clean up after itself, so the pump and the remote process are
    // stopped by hand.
    pump.abort();
    kelvo_base::spawn(strand, kill_process(copy, path));
    throw Error("Timed out starting Kelvo in ComputeSDK");
  }
  if (!line) {
    // The channel has closed, so the pump is finishing; joining it first makes its outcome
    // complete. Its recorded error, such as a remote exit with stderr text, is then thrown in
    // preference to the general greeting message. The kill is still sent, because a broken
    // response does not prove that the process ended.
    auto joining = pump.join();
    try {
      co_await std::move(joining);
    } catch (const std::exception&) {
      // the pump's own failure: the missing start line is what gets reported
    }
    kelvo_base::spawn(strand, kill_process(copy, path));
    if (outcome->error) std::rethrow_exception(outcome->error);
    throw Error("Missing remote Kelvo greeting");
  }
  // Both sides are trimmed at the end, so a differing line ending does not matter.
  if (kelvo_base::trim_end(*line) != kelvo_base::trim_end(kGreeting)) {
    pump.abort();
    kelvo_base::spawn(strand, kill_process(copy, path));
    throw Error("Missing remote Kelvo greeting");
  }
  // The stream takes over the receiver, the pump and the bytes after the greeting; from here its
  // stop() does the cleanup.
  co_return std::make_shared<ComputeMessageStream>(strand, copy, path, std::move(out_rx), std::move(pump),
                                                   std::move(rest));
}

}  // namespace kelvo_app_client::remote_client_stdio::compute
