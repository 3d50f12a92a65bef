"""A stand-in for `codex app-server` for bench/huge_answer.sh (BACKEND=codex):
answers the session's requests, and to a turn's start streams SIZE bytes of
answer (FAKE_CODEX_ANSWER_BYTES) in deltas of DELTA bytes
(FAKE_CODEX_DELTA_BYTES, default 4096), the completed item with the whole
text, then the turn's end."""
import json
import os
import sys

from answer_pieces import answer_pieces, whole_answer

size = int(os.environ.get("FAKE_CODEX_ANSWER_BYTES", "10000000"))
delta = int(os.environ.get("FAKE_CODEX_DELTA_BYTES", "4096"))
out = sys.stdout


def emit(message):
    out.write(json.dumps(message, separators=(",", ":")) + "\n")


for line in sys.stdin:
    message = json.loads(line)
    method, rid = message.get("method"), message.get("id")
    if rid is None or method is None:
        continue
    if method == "thread/start":
        emit({"id": rid, "result": {"thread": {"id": "th1", "cwd": os.getcwd(), "turns": []}, "model": "gpt-a"}})
    elif method == "turn/start":
        emit({"id": rid, "result": {"turn": {"id": "u1"}}})
        emit({"method": "turn/started", "params": {"turn": {"id": "u1"}}})
        for text in answer_pieces(size, delta):
            emit({"method": "item/agentMessage/delta", "params": {"itemId": "m1", "delta": text}})
        whole = whole_answer(size, delta)
        emit({"method": "item/completed", "params": {"item": {"type": "agentMessage", "id": "m1", "text": whole}}})
        emit({"method": "turn/completed", "params": {"turn": {"id": "u1", "status": "completed"}}})
    elif method == "initialize":
        emit({"id": rid, "result": {"userAgent": "fake"}})
    else:
        emit({"id": rid, "result": {}})
    out.flush()
