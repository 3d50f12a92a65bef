"""The bytes of a thread folder's two logs by record kind, for
bench/huge_answer.sh (RECORDS=1): which records hold a huge answer, and how
many times. A kind is the event's kind with the inference event's variant
or the transcript item's type ("inference.event_received:MessageDelta",
"turn.transcript_item_appended:provider_metadata"), or the item event's type
with its item's ("itemCompleted:raw"). Only a line's head is read, so a
100 MB record costs no more than a short one.

    log_records.py THREAD-FOLDER ANSWER-BYTES
"""

import os
import re
import sys
from collections import Counter

HEAD = 4096

EVENT_KIND = re.compile(rb'"kind":"([^"]+)"')
INFERENCE_VARIANT = re.compile(rb'"InferenceEventReceived":\{.*?"event":\{"([A-Za-z]+)"')
TRANSCRIPT_TYPE = re.compile(rb'"item_type":"([^"]+)"')
ITEM_EVENT = re.compile(rb'"event":\{"type":"([A-Za-z]+)"(?:,"item":\{"type":"([A-Za-z]+)")?')


def kind_of(log, head):
    if log == "events.jsonl":
        found = EVENT_KIND.search(head)
        kind = found.group(1).decode() if found else "?"
        detail = None
        if kind == "inference.event_received":
            detail = INFERENCE_VARIANT.search(head)
        elif kind == "turn.transcript_item_appended":
            detail = TRANSCRIPT_TYPE.search(head)
        return kind + (":" + detail.group(1).decode() if detail else "")
    found = ITEM_EVENT.search(head)
    if not found:
        return "?"
    return found.group(1).decode() + (":" + found.group(2).decode() if found.group(2) else "")


def main():
    folder, answer = sys.argv[1], int(sys.argv[2])
    sizes, counts = Counter(), Counter()
    for log in ("events.jsonl", "item_events.jsonl"):
        path = os.path.join(folder, log)
        if not os.path.exists(path):
            continue
        with open(path, "rb") as lines:
            while True:
                head = lines.readline(HEAD)
                if not head:
                    break
                size = len(head)
                rest = head
                while not rest.endswith(b"\n"):
                    rest = lines.readline(1 << 20)
                    if not rest:
                        break
                    size += len(rest)
                key = (log, kind_of(log, head))
                sizes[key] += size
                counts[key] += 1
    for (log, kind), size in sorted(sizes.items(), key=lambda entry: -entry[1]):
        # The records that hold the answer, or a hundredth of it.
        if size * 100 >= answer:
            print(f"    {size:12d} {size / answer:6.2f}x {counts[(log, kind)]:7d}  {log} {kind}")


if __name__ == "__main__":
    main()
