"""An Iceberg REST catalog service for tests and benchmarks.

Every route delegates to pyiceberg's SQL catalog on SQLite, so requirements
are validated and updates applied by independent code, and the metadata
files it writes are pyiceberg's own. A script of faults can stand in front
of any route (statuses, bodies, delays, dropped answers), every request is
logged, and an optional OAuth2 token endpoint and bearer check sit beside it.

    with RestPeer(tmp_path, io_props) as peer:
        peer.url            # base URI (without /v1)
        peer.script("POST", "/tables/table", [("status", 409, b"busy")] * 4)
        peer.log            # [(time, method, path, headers, body)]

Run as a program (python rest_peer.py DIR [PROPS_JSON]) it serves until killed
and prints its port on the first line.
"""
import json
import sys
import threading
import time
import urllib.parse
from collections import defaultdict
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path


def _catalog(db_dir, io_props):
    from pyiceberg.catalog.sql import SqlCatalog
    return SqlCatalog("peer", uri=f"sqlite:///{db_dir}/catalog.db",
                      warehouse=f"file://{db_dir}/wh", **io_props)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out as two writes; without this each answer waits
    # for the client's delayed ACK (about 40 ms).
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    # --- plumbing ------------------------------------------------------------

    def _reply(self, status, body=b"", ctype="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        self.send_response(status)
        if body or status not in (204, 304):
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _error(self, status, kind, message):
        self._reply(status, {"error": {"message": message, "type": kind, "code": status}})

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _handle(self):
        peer = self.server.peer
        raw = self._body()
        path = urllib.parse.urlsplit(self.path).path
        peer.log.append((time.monotonic(), self.command, path, dict(self.headers), raw))
        action = peer.next_action(self.command, path)
        if action is not None:
            kind = action[0]
            if kind == "status":
                return self._reply(action[1], action[2] if len(action) > 2 else b"")
            if kind == "delay":  # answer late (after the client's timeout)
                time.sleep(action[1])
            if kind == "drop":  # apply the request, then lose the answer
                self._route(path, raw, answer=False)
                self.close_connection = True
                return
            if kind == "hangup":  # lose the request unapplied
                self.close_connection = True
                return
            if kind == "after":  # apply, then answer with this status instead
                self._route(path, raw, answer=False)
                return self._reply(action[1], action[2] if len(action) > 2 else b"")
            if kind == "call":  # something else happens first (a concurrent commit)
                action[1]()
        if peer.token is not None and not path.endswith("/oauth/tokens"):
            if self.headers.get("Authorization") != f"Bearer {peer.token}":
                return self._error(401, "NotAuthorizedException", "bad token")
        self._route(path, raw)

    do_GET = do_POST = do_DELETE = do_HEAD = _handle

    # --- routes --------------------------------------------------------------

    def _route(self, path, raw, answer=True):
        from pydantic import ValidationError
        from pyiceberg import exceptions as ex
        peer = self.server.peer
        reply = self._reply if answer else (lambda *a, **k: None)
        parts = [urllib.parse.unquote(p) for p in path.split("/") if p]
        if parts[:1] != ["v1"]:
            return reply(404, b"")
        parts = parts[1:]
        if parts and parts[0] not in ("config", "namespaces", "oauth", "stats"):
            parts = parts[1:]  # a prefix
        try:
            with peer.lock:
                status, body = self._dispatch(peer, parts, raw)
        except (ex.NoSuchTableError, ex.NoSuchNamespaceError) as e:
            status, body = 404, {"error": {"message": str(e), "type": type(e).__name__, "code": 404}}
        except (ex.CommitFailedException, ex.TableAlreadyExistsError,
                ex.NamespaceAlreadyExistsError) as e:
            if isinstance(e, ex.CommitFailedException):
                peer.conflicts += 1
            status, body = 409, {"error": {"message": str(e), "type": type(e).__name__, "code": 409}}
        except (ValidationError, ValueError, KeyError) as e:
            status, body = 400, {"error": {"message": str(e), "type": "BadRequestException",
                                           "code": 400}}
        except Exception as e:  # a service answers 500, it does not hang up
            import traceback
            traceback.print_exc()
            status, body = 500, {"error": {"message": repr(e), "type": "ServerError", "code": 500}}
        reply(status, body)

    def _dispatch(self, peer, parts, raw):
        from pyiceberg.partitioning import PartitionSpec
        from pyiceberg.schema import Schema
        from pyiceberg.table import CommitTableRequest
        cat = peer.catalog
        m = self.command
        if parts == ["config"]:
            return 200, {"defaults": {}, "overrides": {}}
        if parts == ["stats"]:  # the benchmark's counters
            return 200, {"commits": peer.commits, "conflicts": peer.conflicts}
        if parts == ["oauth", "tokens"] and m == "POST":
            form = urllib.parse.parse_qs(raw.decode(), keep_blank_values=True)
            peer.token_requests.append(form)
            peer.token_serial += 1
            peer.token = f"tok-{peer.token_serial}"
            answer = {"access_token": peer.token, "token_type": "bearer"}
            answer.update(peer.token_extra)
            return 200, answer
        if parts == ["namespaces"]:
            if m == "POST":
                req = json.loads(raw)
                cat.create_namespace(tuple(req["namespace"]), req.get("properties") or {})
                return 200, {"namespace": req["namespace"], "properties": {}}
            return 200, {"namespaces": [list(n) for n in cat.list_namespaces()]}
        if len(parts) == 3 and parts[0] == "namespaces" and parts[2] == "tables":
            ns = parts[1]
            if m == "POST":
                req = json.loads(raw)
                schema = Schema.model_validate(req["schema"])
                kw = {}
                if req.get("partition-spec") is not None:
                    kw["partition_spec"] = PartitionSpec.model_validate(req["partition-spec"])
                t = cat.create_table((ns, req["name"]), schema, location=req.get("location"),
                                     properties=req.get("properties") or {}, **kw)
                return 200, self._load_result(t)
            return 200, {"identifiers": [{"namespace": [i[0]], "name": i[1]}
                                         for i in cat.list_tables(ns)]}
        if len(parts) == 4 and parts[0] == "namespaces" and parts[2] == "tables":
            ident = (parts[1], parts[3])
            if m in ("GET", "HEAD"):
                return 200, self._load_result(cat.load_table(ident))
            if m == "DELETE":
                cat.drop_table(ident)
                return 204, b""
            req = CommitTableRequest.model_validate_json(raw)
            t = cat.load_table(ident)
            r = cat.commit_table(t, tuple(req.requirements), tuple(req.updates))
            peer.commits += 1
            return 200, {"metadata-location": r.metadata_location,
                         "metadata": json.loads(r.metadata.model_dump_json())}
        return 404, b""

    def _load_result(self, t):
        md = json.loads(t.metadata.model_dump_json())
        if self.server.peer.respell is not None:  # the service's own spelling of the location
            md["location"] = self.server.peer.respell(md["location"])
        return {"metadata-location": t.metadata_location, "metadata": md, "config": {}}


class RestPeer:
    def __init__(self, directory, io_props=None, host="127.0.0.1", tls=None):
        Path(directory).mkdir(parents=True, exist_ok=True)
        self.catalog = _catalog(directory, io_props or {})
        self.lock = threading.Lock()
        self.log = []
        self.commits = 0
        self.conflicts = 0
        self.token = None  # when set, every route wants "Bearer {token}"
        self.token_serial = 0
        self.token_requests = []
        self.token_extra = {}
        self.respell = None  # when set, maps the location in every table answer
        self._script = defaultdict(list)
        self._script_lock = threading.Lock()
        self.server = ThreadingHTTPServer((host, 0), _Handler)
        self.server.daemon_threads = True
        self.server.peer = self
        self.server.handle_error = lambda request, address: None  # clients that hang up
        self.port = self.server.server_address[1]
        self.url = f"http://{host}:{self.port}"
        if tls is not None:  # (certificate file, key file): serve https only
            import ssl
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
            self.url = f"https://{host}:{self.port}"

    def script(self, method, path_suffix, actions):
        """Answers the next requests whose path ends with path_suffix with
        these actions, in order: ("status", code[, body]), ("delay", s),
        ("drop",) (applied, then the connection closes unanswered),
        ("hangup",) (closes unanswered, not applied), ("after", code[, body])
        or ("call", fn): fn() runs, then the request is served."""
        with self._script_lock:
            self._script[(method, path_suffix)].extend(actions)

    def next_action(self, method, path):
        with self._script_lock:
            for (m, suffix), queue in self._script.items():
                if m == method and path.endswith(suffix) and queue:
                    return queue.pop(0)
        return None

    def requests(self, method=None, suffix=""):
        return [e for e in self.log if (method is None or e[1] == method) and e[2].endswith(suffix)]

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def make_test_authority(directory):
    """A certificate authority made for the test and a server certificate
    it signs for 127.0.0.1 and localhost. Returns the paths (ca, cert, key),
    all PEM."""
    import datetime
    import ipaddress
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "fenwix test authority")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False,
                                       encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName(
                [x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")]),
                critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = d / "ca.pem", d / "server.pem", d / "server.key"
    paths[0].write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    paths[1].write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    paths[2].write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return tuple(str(p) for p in paths)


if __name__ == "__main__":
    props = json.loads(sys.argv[2]) if len(sys.argv) > 2 else {}
    peer = RestPeer(sys.argv[1], props)
    print(peer.port, flush=True)
    peer.server.serve_forever()
