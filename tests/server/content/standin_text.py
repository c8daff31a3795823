"""What the backend stand-in makes of pages and PDFs, for comparison with the server's extraction.

Reads a JSON object {"pages": [hex of page bytes...], "pdfs": [hex of PDF bytes...]} on stdin;
writes {"pages": [{"plain", "company", "description"}...], "pdfs": [text...],
"fixture": the stand-in's own job post page}.
"""

import json
import sys

sys.path.insert(0, sys.argv[1])  # devservices/backend

import server  # noqa: E402

request = json.load(sys.stdin)
pages = []
for hex_page in request["pages"]:
    page = bytes.fromhex(hex_page).decode("utf-8", "replace")  # as /api/scrape-job reads it
    company, description = server.job_post_fields(page)
    pages.append({"plain": server._plain(page), "company": company, "description": description})
pdfs = [server.pdf_text(bytes.fromhex(h)) for h in request["pdfs"]]
json.dump({"pages": pages, "pdfs": pdfs, "fixture": server.JOB_POST_FIXTURE}, sys.stdout)
