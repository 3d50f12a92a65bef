"""A stand-in for `pi --mode rpc` for bench/huge_answer.sh (BACKEND=pi):
answers the session's commands, and to a prompt streams SIZE bytes of answer
(FAKE_PI_ANSWER_BYTES) as text deltas of DELTA bytes (FAKE_PI_DELTA_BYTES,
default 4096), then the message's end and the agent's settling."""
import json
import os
import sys

from answer_pieces import answer_pieces

size = int(os.environ.get("FAKE_PI_ANSWER_BYTES", "10000000"))
delta = int(os.environ.get("FAKE_PI_DELTA_BYTES", "4096"))
out = sys.stdout
state = {"sessionId": "sess-1", "model": {"provider": "anthropic", "id": "claude-x", "reasoning": False},
         "thinkingLevel": "off", "isStreaming": False, "autoCompactionEnabled": True}


def emit(message):
    out.write(json.dumps(message, separators=(",", ":")) + "\n")


def respond(message, data):
    emit({"type": "response", "id": message.get("id"), "command": message.get("type"), "success": True, "data": data})


for line in sys.stdin:
    message = json.loads(line)
    kind = message.get("type")
    if kind == "get_state":
        respond(message, state)
    elif kind == "get_available_models":
        respond(message, {"models": [{"provider": "anthropic", "id": "claude-x", "name": "Claude X"}]})
    elif kind == "prompt":
        respond(message, {})
        emit({"type": "agent_start"})
        for text in answer_pieces(size, delta):
            emit({"type": "message_update", "assistantMessageEvent": {"type": "text_delta", "delta": text}})
        emit({"type": "message_end", "message": {"role": "assistant", "usage": {"totalTokens": 7, "input": 3, "output": 4}}})
        emit({"type": "agent_settled"})
    elif "id" in message:
        respond(message, None)
    out.flush()
