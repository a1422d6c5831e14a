"""Load helpers for the sync benchmarks: standard library only, loopback only.

  seed BASE TOKEN N                    store a document of N accounts (force push)
  race BASE TOKEN K SECONDS            K clients: read the revision, PUT with it
  burst BASE TOKEN K SECONDS OUT       K clients: forced PUTs until the server dies;
                                       accepted revisions and markers go to OUT
  shared BASE_A BASE_B TOKEN K SECONDS K clients: read the revision and PUT with it,
                                       alternating between two servers on one database;
                                       a server that stops answering is left for the other
  check-files DATA_DIR                 every TOML document under DATA_DIR parses
"""

import base64
import functools
import http.client
import json
import pathlib
import random
import string
import sys
import threading
import time
import tomllib
import uuid
from urllib.parse import urlparse


def connect(base):
    url = urlparse(base)
    return http.client.HTTPConnection(url.hostname, url.port, timeout=30)


def request(conn, method, path, token, body=None):
    headers = {"Authorization": f"Bearer {token}"}
    data = None
    if body is not None:
        headers["Content-Type"] = "application/json"
        data = json.dumps(body).encode()
    conn.request(method, path, body=data, headers=headers)
    reply = conn.getresponse()
    return reply.status, reply.read()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def jwt(rng, claims):
    """header.payload.signature as an RS256 token is built: a 256-byte random signature."""
    header = {"alg": "RS256", "kid": str(uuid.UUID(int=rng.getrandbits(128))), "typ": "JWT"}
    signature = bytes(rng.getrandbits(8) for _ in range(256))
    return ".".join([b64url(json.dumps(header, separators=(",", ":")).encode()),
                     b64url(json.dumps(claims, separators=(",", ":")).encode()), b64url(signature)])


@functools.cache
def tokens(i):
    """An OAuth token set shaped like a real one: JWTs whose claims carry random
    per-account ids, and a random refresh token. Random parts do not compress,
    so a compressed reply is as large as a real one would be."""
    rng = random.Random(i)
    rid = lambda n: "".join(rng.choice(string.ascii_letters + string.digits) for _ in range(n))
    ruuid = lambda: str(uuid.UUID(int=rng.getrandbits(128)))
    email = f"user{i}@example.com"
    iat = 1700000000 + rng.randrange(86400)
    user_id, account_id, org_id = f"user-{rid(24)}", ruuid(), f"org-{rid(24)}"
    auth = {"chatgpt_account_id": account_id, "chatgpt_plan_type": "plus", "chatgpt_user_id": user_id,
            "user_id": user_id}
    id_claims = {
        "aud": [f"app_{rid(24)}"], "auth_provider": "google", "auth_time": iat - 30, "email": email,
        "email_verified": True, "exp": iat + 3600, "iat": iat, "iss": "https://auth.openai.com",
        "jti": ruuid(), "sid": ruuid(), "sub": f"google-oauth2|{rng.getrandbits(80)}",
        "https://api.openai.com/auth": {
            **auth, "chatgpt_subscription_active_start": "2026-01-01T00:00:00+00:00",
            "chatgpt_subscription_active_until": "2026-02-01T00:00:00+00:00",
            "groups": [], "organizations": [{"id": org_id, "is_default": True, "role": "owner",
                                             "title": "Personal"}]},
    }
    access_claims = {
        "aud": ["https://api.openai.com/v1"], "client_id": f"app_{rid(24)}", "exp": iat + 864000, "iat": iat,
        "iss": "https://auth.openai.com", "jti": ruuid(), "nbf": iat, "pwd_auth_time": iat - 30000,
        "scp": ["openid", "profile", "email", "offline_access", "api.connectors.read", "api.connectors.invoke"],
        "session_id": f"authsess_{rid(24)}", "sub": f"google-oauth2|{rng.getrandbits(80)}",
        "https://api.openai.com/auth": {**auth, "localhost": True, "organization_id": org_id,
                                        "project_id": f"proj_{rid(24)}", "poid": org_id,
                                        "completed_platform_onboarding": True, "is_org_owner": True},
        "https://api.openai.com/mfa": {"required": "no"},
        "https://api.openai.com/profile": {"email": email, "email_verified": True},
    }
    return {"id_token": jwt(rng, id_claims), "access_token": jwt(rng, access_claims),
            "refresh_token": "rt_" + b64url(bytes(rng.getrandbits(8) for _ in range(64)))}, account_id


def account(i, tag):
    """An OAuth account shaped like a real one (token sizes and randomness included)."""
    token_set, account_id = tokens(i)
    return {
        "id": f"oauth_{i:016x}",
        "email": f"user{i}@example.com",
        "auth_mode": "oauth",
        "alias": tag,
        "model": "gpt-5",
        "reasoning_effort": None,
        "api_provider_name": None,
        "plan_type": "plus",
        "account_id": account_id,
        "organization_id": None,
        "tokens": dict(token_set),
        "openai_api_key": None,
        "api_base_url": None,
        "quota": {"primary_remaining_percent": 80, "primary_reset_time": 1700000000,
                  "secondary_remaining_percent": 60, "secondary_reset_time": 1700500000,
                  "updated_at": 1700000000},
        "fingerprint_id": None,
        "created_at": 1700000000,
        "updated_at": 1700000000 + i,
        "last_used_at": 1700000000,
        "requires_reauth": False,
    }


def put_body(expected, force, accounts):
    return {"expected_revision": expected, "force": force,
            "state": {"revision": 0, "updated_at": 0, "accounts": accounts}}


def seed(base, token, n):
    status, body = request(connect(base), "PUT", "/v1/state", token,
                           put_body(None, True, [account(i, "seed") for i in range(n)]))
    if status != 200:
        sys.exit(f"seed failed: {status} {body[:200]!r}")


def race(base, token, clients, seconds):
    deadline = time.monotonic() + seconds
    counts = {"ok": 0, "conflict": 0, "server_error": 0, "other": 0, "transport_error": 0}
    lock = threading.Lock()

    def worker(k):
        conn = connect(base)
        seq = 0
        while time.monotonic() < deadline:
            try:
                status, body = request(conn, "GET", "/v1/state", token)
                if status != 200:
                    kind = "server_error" if status >= 500 else "other"
                else:
                    revision = json.loads(body)["revision"]
                    seq += 1
                    status, _ = request(conn, "PUT", "/v1/state", token,
                                        put_body(revision, False, [account(k, f"c{k}-{seq}")]))
                    kind = {200: "ok", 409: "conflict"}.get(status, "server_error" if status >= 500 else "other")
            except (OSError, http.client.HTTPException):
                # A lost reply leaves the count of accepted PUTs unknown: reported, never hidden.
                kind = "transport_error"
                conn.close()
            with lock:
                counts[kind] += 1

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    status, body = request(connect(base), "GET", "/v1/state", token)
    stored = json.loads(body)["revision"] if status == 200 else None
    print(json.dumps({**counts, "stored_revision": stored}))


def burst(base, token, clients, seconds, out):
    """Forced PUTs until the server goes away; records every accepted one."""
    deadline = time.monotonic() + seconds
    accepted = []
    lock = threading.Lock()

    def worker(k):
        seq = 0
        conn = connect(base)
        while time.monotonic() < deadline:
            seq += 1
            marker = f"c{k}-{seq}"
            try:
                status, body = request(conn, "PUT", "/v1/state", token,
                                       put_body(None, True, [account(i, marker) for i in range(5)]))
            except (OSError, http.client.HTTPException):
                return  # the server was killed
            if status == 200:
                with lock:
                    accepted.append({"revision": json.loads(body)["revision"], "marker": marker})

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    pathlib.Path(out).write_text(json.dumps(accepted))


def shared(bases, token, clients, seconds):
    """Read-then-PUT through two servers; every reply and every acknowledged revision is kept."""
    deadline = time.monotonic() + seconds
    statuses = {}
    acked = []
    put_lost = {b: 0 for b in bases}  # PUTs whose reply never came: outcome unknown to the client
    transport = {b: 0 for b in bases}
    dead = set()
    lock = threading.Lock()

    def worker(k):
        conns = {b: connect(b) for b in bases}
        turn, seq = k, 0
        while time.monotonic() < deadline:
            live = [b for b in bases if b not in dead] or bases
            base = live[turn % len(live)]
            turn += 1
            conn, sending_put = conns[base], False
            try:
                status, body = request(conn, "GET", "/v1/state", token)
                if status == 200:
                    revision = json.loads(body)["revision"]
                    seq += 1
                    sending_put = True
                    status, body = request(conn, "PUT", "/v1/state", token,
                                           put_body(revision, False, [account(k, f"c{k}-{seq}")]))
                with lock:
                    statuses[status] = statuses.get(status, 0) + 1
                    if sending_put and status == 200:
                        acked.append(json.loads(body)["revision"])
                if status == 503:
                    time.sleep(0.05)  # the database is away: try again shortly, as a client would
            except (OSError, http.client.HTTPException):
                conn.close()
                conns[base] = connect(base)
                with lock:
                    transport[base] += 1
                    put_lost[base] += sending_put
                    if transport[base] >= 3:
                        dead.add(base)
                time.sleep(0.05)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stored = {}
    for b in bases:
        try:
            status, body = request(connect(b), "GET", "/v1/state", token)
            stored[b] = json.loads(body)["revision"] if status == 200 else status
        except (OSError, http.client.HTTPException):
            stored[b] = None
    print(json.dumps({"statuses": statuses, "acked": acked, "put_lost": put_lost, "transport": transport,
                      "stored": stored}))


def check_files(data_dir):
    count = 0
    for path in sorted(pathlib.Path(data_dir).rglob("*")):
        if path.is_file() and (path.suffix in (".toml", ".bak")) and not path.name.startswith("."):
            tomllib.loads(path.read_text())  # raises on a torn or broken document
            count += 1
    print(count)


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "seed":
        seed(args[0], args[1], int(args[2]))
    elif cmd == "race":
        race(args[0], args[1], int(args[2]), float(args[3]))
    elif cmd == "burst":
        burst(args[0], args[1], int(args[2]), float(args[3]), args[4])
    elif cmd == "shared":
        shared([args[0], args[1]], args[2], int(args[3]), float(args[4]))
    elif cmd == "check-files":
        check_files(args[0])
    else:
        sys.exit(__doc__)
