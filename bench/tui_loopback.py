# What the terminal UI benches share: a scripted loopback Chat Completions
# model, the data, configuration and project folders a bench runs kelvo in,
# and the private tmux server it runs in. Each bench subclasses Model with
# the answer it streams and drives tmux its own way.
import http.server, json, os, socket, socketserver, subprocess, threading, time


class Model(http.server.BaseHTTPRequestHandler):
    """Streams what answer() writes through frame(); lists one model."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        # Each frame leaves at once, as a model server's would.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def frame(self, delta=None, finish=None, usage=None):
        body = {"id": "bench", "object": "chat.completion.chunk", "model": "bench-model",
                "choices": [] if usage else [{"index": 0, "delta": delta or {}, "finish_reason": finish}]}
        if usage:
            body["usage"] = usage
        self.chunk(b"data: " + json.dumps(body).encode() + b"\n\n")

    def stream(self, text, size, pause):
        """Writes `text` as content deltas of `size` characters, `pause`
        seconds apart, as a model's tokens come."""
        for start in range(0, len(text), size):
            self.frame({"content": text[start:start + size]})
            time.sleep(pause)

    def do_GET(self):
        body = json.dumps({"object": "list", "data": [{"id": "bench-model", "object": "model"}]}).encode()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        request = json.loads(self.rfile.read(int(self.headers.get("content-length", "0"))) or b"{}")
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("transfer-encoding", "chunked")
        self.end_headers()
        self.frame({"role": "assistant", "content": ""})
        usage = self.answer(request.get("messages", []))
        self.frame(usage=usage)
        self.chunk(b"data: [DONE]\n\n")
        self.chunk(b"")

    def answer(self, messages):
        """Writes the answer's frames, its finish among them; returns the usage."""
        raise NotImplementedError


def tool_call_model(name, arguments, answer):
    """A model that answers a user's prompt with one call of tool `name`
    with the `arguments` text, and the call's result with `answer`."""

    class ToolCallModel(Model):
        def answer(self, messages):
            if messages and messages[-1].get("role") == "user":
                call = {"index": 0, "id": "call_big", "type": "function",
                        "function": {"name": name, "arguments": arguments}}
                self.frame({"tool_calls": [call]})
                self.frame(finish="tool_calls")
            else:
                self.frame({"content": answer})
                self.frame(finish="stop")
            return {"prompt_tokens": 20, "completion_tokens": 8, "total_tokens": 28}

    return ToolCallModel


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def serve(model):
    """Starts the model on a loopback port of its own; the port."""
    server = _Server(("127.0.0.1", 0), model)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def folders(work, port):
    """The home, configuration and project folders under `work`, the
    configuration naming the model at `port`; and the `env -i` prefix that
    runs kelvo with them and nothing else of this environment."""
    home, config, project = (os.path.join(work, d) for d in ("home", "config", "project"))
    for d in (home, config, project):
        os.makedirs(d)
    with open(os.path.join(config, "config.toml"), "w") as f:
        f.write('model = "kelvo/bench/bench-model"\n\n[providers.bench]\nbase_url = "http://127.0.0.1:%d/v1"\n'
                'protocol = "chat_completions"\nmodels = ["bench-model"]\n' % port)
    env = "env -i HOME=%s PATH=/usr/bin:/bin TERM=xterm-256color KELVO_CONFIG_DIR=%s KELVO_DATA_DIR=%s" % (
        home, config, config)
    return home, config, project, env


def cpu_seconds(pid):
    """Time on a processor of all the process's threads (nanosecond counts)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total / 1e9


def peak_mib(pid):
    """The process's peak resident memory so far (VmHWM), in MiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def tmux_command(work):
    """The tmux command of the bench's private server (the socket in `work`,
    no configuration file)."""
    return ["tmux", "-S", os.path.join(work, "tmux.sock"), "-f", "/dev/null"]


def new_session(work, width, height, command):
    subprocess.run(tmux_command(work) + ["new-session", "-d", "-s", "bench", "-x", str(width), "-y", str(height),
                                         command], check=True)
