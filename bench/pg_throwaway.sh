# Sourced by the command benchmarks: a throwaway PostgreSQL cluster on loopback, made in
# a scratch folder and removed with it.  As root the cluster belongs to the postgres
# user (or nobody), since PostgreSQL refuses to run as root.
#
#   pg_start FOLDER [SERVER OPTIONS...]   sets pg_psql (a psql command line) or returns 1
#   pg_stop                               stops the cluster (call it from the EXIT trap)
pg_psql=""
pg_ctl_cmd=""

pg_find() {  # NAME: the program on PATH or in Debian's versioned folder
  command -v "$1" 2> /dev/null && return 0
  local candidate
  for candidate in /usr/lib/postgresql/*/bin/"$1"; do
    [ -x "$candidate" ] && { echo "$candidate"; return 0; }
  done
  return 1
}

pg_start() {
  local folder=$1; shift
  local initdb pg_ctl psql as_pg="" owner=""
  initdb=$(pg_find initdb) && pg_ctl=$(pg_find pg_ctl) && psql=$(pg_find psql) || return 1
  if [ "$(id -u)" -eq 0 ]; then
    if id postgres > /dev/null 2>&1; then owner=postgres; else owner=nobody; fi
    as_pg="runuser -u $owner --"
  fi
  chmod 755 "$folder"
  mkdir -m 700 "$folder/pg"
  [ -n "$owner" ] && chown "$owner" "$folder/pg"
  $as_pg "$initdb" -D "$folder/pg" -A trust -U bench > /dev/null || return 1
  local port options="-k $folder/pg -c listen_addresses=127.0.0.1"
  local option
  for option in "$@"; do options="$options -c $option"; done
  for _ in 1 2 3 4 5; do
    port=$(( 20000 + RANDOM % 20000 ))
    pg_ctl_cmd="$as_pg $pg_ctl -D $folder/pg"
    if $pg_ctl_cmd -o "$options -p $port" -l "$folder/pg/server.log" -w start > /dev/null; then
      pg_psql="$psql -X -h 127.0.0.1 -p $port -U bench -d postgres"
      return 0
    fi
  done
  pg_ctl_cmd=""
  return 1
}

pg_stop() {
  [ -n "$pg_ctl_cmd" ] && $pg_ctl_cmd stop -m immediate > /dev/null 2>&1
  pg_ctl_cmd=""
}
