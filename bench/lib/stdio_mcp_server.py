"""A stdio MCP server for the benches, answering one JSON-RPC line at a time.

  stdio_mcp_server.py --tools N          lists N tools t0..t(N-1); a call answers "ok"
  stdio_mcp_server.py --answer-bytes S   lists one tool "big"; a call answers S bytes
                                         ending in "END-OF-ANSWER-16"
"""
import json
import sys

mode, value = sys.argv[1], int(sys.argv[2])
if mode == "--tools":
    tools = [{"name": "t%d" % i, "description": "Tool number %d" % i,
              "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}}
             for i in range(value)]
    answer = "ok"
elif mode == "--answer-bytes":
    tools = [{"name": "big", "inputSchema": {"type": "object"}}]
    answer = "x" * (value - 16) + "END-OF-ANSWER-16"
else:
    sys.exit("usage: stdio_mcp_server.py --tools N | --answer-bytes S")

for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    if m["method"] == "initialize":
        r = {"protocolVersion": "2025-06-18", "capabilities": {}}
    elif m["method"] == "tools/list":
        r = {"tools": tools}
    else:
        r = {"content": [{"type": "text", "text": answer}]}
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": r}) + "\n")
    sys.stdout.flush()
