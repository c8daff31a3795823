"""A small HTTP peer for the fetch tests: ordinary pages, redirects, an endless body, a body
announced too large, a peer that stalls after its headers, error statuses.

Listens on 127.0.0.1 and on 127.0.0.2, and with TLS on 127.0.0.1 with the certificate and key
given as arguments (ephemeral ports); prints "<port1> <port2> <tls port>" on its first line and
runs until it is stopped. Paths:
  /page                   200, a small HTML page
  /redirect?to=<url>      302 to <url>
  /loop                   302 to itself
  /endless                200, no length, bytes until the client goes away
  /announced-huge         200 with a Content-Length of 1 GiB, then nothing
  /stall                  200 with a Content-Length, then silence
  /status/<code>          that status
  /typed?type=<t>&body=<b>   200 with that content type and body
"""

import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

PAGE = b"<!doctype html><html><body><p>hello from the peer</p></body></html>"


class Peer(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *_):
        pass

    def head(self, status, length=None, extra=(), content_type="text/html; charset=utf-8"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in extra:
            self.send_header(name, value)
        if length is None:
            self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def do_GET(self):
        parts = urlsplit(self.path)
        if parts.path == "/page":
            self.head(200, len(PAGE))
            self.wfile.write(PAGE)
        elif parts.path == "/redirect":
            self.head(302, 0, [("Location", parse_qs(parts.query)["to"][0])])
        elif parts.path == "/loop":
            self.head(302, 0, [("Location", "/loop")])
        elif parts.path == "/endless":
            self.close_connection = True
            self.head(200)
            chunk = b"<p>" + b"x" * 65536 + b"</p>"
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                pass
        elif parts.path == "/announced-huge":
            self.close_connection = True
            self.head(200, 1 << 30)
            self.wfile.flush()
            time.sleep(60)
        elif parts.path == "/stall":
            self.close_connection = True
            self.head(200, 1000)
            self.wfile.write(b"<p>")
            self.wfile.flush()
            time.sleep(600)
        elif parts.path == "/typed":
            query = parse_qs(parts.query, keep_blank_values=True)
            body = query["body"][0].encode()
            self.head(200, len(body), content_type=query["type"][0])
            self.wfile.write(body)
        elif parts.path.startswith("/status/"):
            code = int(parts.path.rsplit("/", 1)[1])
            self.head(code, 2)
            self.wfile.write(b"no")
        else:
            self.head(404, 0)


def main():
    servers = []
    for host, tls in (("127.0.0.1", False), ("127.0.0.2", False), ("127.0.0.1", True)):
        server = ThreadingHTTPServer((host, 0), Peer)
        server.daemon_threads = True
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(sys.argv[1], sys.argv[2])
            server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
    print(" ".join(str(s.server_address[1]) for s in servers), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
