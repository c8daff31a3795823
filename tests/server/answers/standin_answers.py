"""What the backend stand-in answers to request bodies of the answer routes, for comparison with
the server's offline provider.

Reads {"detect": [body...], "answer": [body...]} on stdin; writes, for each body in order,
{"status": 200, "json": the detection} or {"status": 200, "text": the answer}, or
{"status": 4xx, "message": why it was refused}.
"""

import json
import sys

sys.path.insert(0, sys.argv[1])  # devservices/backend

import server  # noqa: E402,F401  (puts the shared stand-in module on the path)
import interview  # noqa: E402
import standin  # noqa: E402


def outcome(make, key, body):
    try:
        return {"status": 200, key: make(body)}
    except standin.Refused as refused:
        return {"status": refused.status, "message": refused.message}


request = json.load(sys.stdin)
json.dump({"detect": [outcome(interview.detect_question, "json", b) for b in request["detect"]],
           "answer": [outcome(interview.answer, "text", b) for b in request["answer"]]},
          sys.stdout)
