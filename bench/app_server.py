"""One `kelvo app-server` child driven over its standard input and output,
for the whole-program bench scripts (which put this folder on PYTHONPATH)."""
import json
import subprocess


class AppServer:
    def __init__(self, kelvo, env, cwd, wrapper=()):
        # `wrapper` runs the server under another program (valgrind) in the
        # same process, so `pid` is still the server's.
        self.p = subprocess.Popen([*wrapper, kelvo, "app-server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env, cwd=cwd, text=True, bufsize=1)
        self.pid = self.p.pid

    def send(self, rid, method, params):
        self.p.stdin.write(json.dumps({"jsonrpc": "2.0", "id": rid, "method": method, "params": params}) + "\n")
        self.p.stdin.flush()

    def line(self):
        line = self.p.stdout.readline()
        if not line:
            raise SystemExit("app-server closed its output")
        return line

    def answer(self, rid):
        """The answer to `rid`; an error answer ends the bench."""
        while True:
            msg = json.loads(self.line())
            if msg.get("id") == rid:
                if "error" in msg:
                    raise SystemExit("app-server: %s" % msg["error"])
                return msg["result"]

    def call(self, rid, method, params):
        self.send(rid, method, params)
        return self.answer(rid)

    def workspace(self, project):
        """Initializes the server and opens `project`: the workspace (ids 1 and 2)."""
        self.call(1, "initialize", {})
        ws = self.call(2, "workspace/create", {"roots": [{"path": project}], "defaultRootPath": project})
        return ws.get("workspace", ws)

    def start_thread(self, rid, ws):
        return self.call(rid, "thread/start", {"workspaceId": ws["id"], "rootId": ws["defaultRootId"]})["thread"]["id"]

    def until(self, method):
        """Reads up to the first message whose method is `method`."""
        while json.loads(self.line()).get("method") != method:
            pass

    def until_turn_completed(self):
        """Reads up to the end of the running turn; a turn that did not
        complete ends the bench with its error. A bench that built or timed
        failed turns (a fake model server gone, say) would print figures of
        turns that never ran."""
        while True:
            msg = json.loads(self.line())
            if msg.get("method") != "turn/completed":
                continue
            turn = (msg.get("params") or {}).get("turn") or {}
            if turn.get("status") != "completed":
                raise SystemExit("a turn ended %s: %s" % (turn.get("status"), json.dumps(turn.get("error"))))
            return turn

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def name_of(msg):
    """A notification's method, with the type of the item it carries; "answer" for an answer."""
    name = msg.get("method") or "answer"
    event = (msg.get("params") or {}).get("event")
    item = event.get("item") if isinstance(event, dict) else None
    if isinstance(item, dict) and "type" in item:
        name += " " + str(item["type"])
    return name
