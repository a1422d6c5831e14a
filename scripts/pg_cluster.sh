#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the tests and benches, reached only through a Unix socket.
#   pg_cluster.sh start DIR     initdb and start; writes the connection URL to DIR/url
#   pg_cluster.sh restart DIR   pg_ctl restart -m fast (the bench's database outage)
#   pg_cluster.sh stop DIR      stop and remove it
# The cluster lives in a short private folder under /tmp (DIR/cluster names it), so the socket path
# stays within the kernel's limit wherever the build tree is. initdb refuses to run as root: as root
# the cluster belongs to the "postgres" user (or "nobody").
set -euo pipefail

cmd=${1:?usage: pg_cluster.sh start|restart|stop DIR}
dir=${2:?usage: pg_cluster.sh start|restart|stop DIR}
port=5432  # no TCP listener: the number only names the socket in the private folder

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
[ -n "$bindir" ] || bindir=$(dirname "$(command -v pg_ctl || command -v initdb || echo /nonexistent/x)")
if [ ! -x "$bindir/pg_ctl" ]; then
  echo "pg_cluster: PostgreSQL server programs not found; install the postgresql package (scripts/setup.sh --tests)" >&2
  exit 1
fi

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    owner=postgres
    id postgres >/dev/null 2>&1 || owner=nobody
    runuser -u "$owner" -- "$@"
  else
    "$@"
  fi
}

stop_cluster() {
  [ -f "$dir/cluster" ] || return 0
  local cluster
  cluster=$(cat "$dir/cluster")
  if [ -d "$cluster/data" ]; then
    as_owner "$bindir/pg_ctl" -D "$cluster/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$cluster"
  rm -f "$dir/cluster" "$dir/url"
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    stop_cluster  # one left by an interrupted run
    cluster=$(mktemp -d /tmp/ovik-pg.XXXXXX)
    echo "$cluster" >"$dir/cluster"
    chmod 755 "$cluster"
    [ "$(id -u)" -ne 0 ] || { id postgres >/dev/null 2>&1 && chown postgres "$cluster" || chown nobody "$cluster"; }
    as_owner "$bindir/initdb" -D "$cluster/data" -U ovik --auth=trust -E UTF8 --no-sync >"$cluster/initdb.log" 2>&1 ||
      { cat "$cluster/initdb.log" >&2; exit 1; }
    # Durability is not what the tests measure; without it every commit skips the disk.
    as_owner "$bindir/pg_ctl" -D "$cluster/data" -l "$cluster/server.log" -w -t 60 \
      -o "-k $cluster -p $port -c listen_addresses='' -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=400" \
      start >/dev/null || { cat "$cluster/server.log" >&2; exit 1; }
    echo "postgresql://ovik@/postgres?host=$cluster&port=$port" >"$dir/url"
    echo "pg_cluster: started in $cluster"
    ;;
  restart)
    cluster=$(cat "$dir/cluster")
    as_owner "$bindir/pg_ctl" -D "$cluster/data" -m fast -w -t 60 restart >/dev/null
    ;;
  stop)
    stop_cluster
    ;;
  *)
    echo "usage: pg_cluster.sh start|restart|stop DIR" >&2
    exit 2
    ;;
esac
