# Sourced by the command benchmarks.  A throwaway PostgreSQL cluster on loopback, made in
# a scratch folder and removed with it (as root the cluster belongs to the postgres user,
# or nobody, since PostgreSQL refuses to run as root), and processor times, which a busy
# machine disturbs less than elapsed times.
#
#   pg_start FOLDER [SERVER OPTIONS...]   sets pg_psql (a psql command line) and pg_port
#                                         (the socket is in FOLDER/pg), or returns 1
#   pg_stop                               stops the cluster (call it from the EXIT trap)
#   pg_cpu FOLDER                         the cluster's processor time so far, in us
#   cpu_of PID                            a process's processor time so far, in us
#   client_cpu TIMEFILE IN OUT CMD...     runs CMD <IN >OUT, prints its processor time in us
pg_psql=""
pg_port=""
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
      pg_port=$port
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

# Processor time of a process in microseconds: its own, and that of the children it has
# reaped (a PostgreSQL server's finished session processes) with "tree".
cpu_of() {
  awk -v tree="${2:-}" '{ t = $14 + $15; if (tree != "") t += $16 + $17; printf "%.0f", t * 1e6 / 100 }' "/proc/$1/stat"
}
# A PostgreSQL server's processor time: the postmaster, its live children and reaped ones.
pg_cpu() {
  local pm total child
  pm=$(head -1 "$1/pg/postmaster.pid")
  total=$(cpu_of "$pm" tree)
  for child in $(pgrep -P "$pm"); do total=$(( total + $(cpu_of "$child" 2>/dev/null || echo 0) )); done
  echo "$total"
}
# Runs a client on a file with standard output to another and prints its processor time
# in microseconds.
client_cpu() {  # TIMEFILE INPUT OUTPUT COMMAND...
  local times=$1 input=$2 output=$3; shift 3
  /usr/bin/time -f "%U %S" -o "$times" "$@" < "$input" > "$output"
  awk '{ printf "%.0f", ($1 + $2) * 1e6 }' "$times"
}
