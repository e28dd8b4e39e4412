#!/usr/bin/env bash
# package_test.sh BUILD_DIR: builds the Debian packages from the build and checks each:
# what it holds and what it must not, its dependencies, stripped programs, compressed man
# pages, the service's files; then runs ztServer --version from the unpacked server
# package and checks its unit file where systemd-analyze is installed.
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/zt-package-XXXXXX")
trap 'rm -rf "$work"' EXIT

cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }

failed=0
fail() { echo "FAIL: $*"; failed=1; }

deb_of() {
  local found=("$work"/out/"$1"_*.deb)
  [ -f "${found[0]}" ] || { echo "no package $1" >&2; exit 1; }
  echo "${found[0]}"
}
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's#^\./#/#'; }
has() { contents "$1" | grep -qx "$2" || fail "$(basename "$1") lacks $2"; }
lacks() { ! contents "$1" | grep -q "$2" || fail "$(basename "$1") holds $2"; }
depends_on() {
  dpkg-deb -f "$1" Depends | tr ',' '\n' | grep -q "^ *$2\b" ||
    fail "$(basename "$1") does not depend on $2"
}

clients=$(deb_of zt-clients)
server=$(deb_of zt-server)
dev=$(deb_of libzt-dev)

for p in ztSql ztExport ztImport ztTable ztCre ztDrop ztCompress ztList ztInfo ztDump_user \
         ztStop ztShutdown ztRestart; do
  has "$clients" "/usr/bin/$p"
  has "$clients" "/usr/share/man/man1/$p.1.gz"
done
has "$clients" /usr/share/doc/zt-clients/copyright
lacks "$clients" ztServer
lacks "$clients" /usr/include
depends_on "$clients" libreadline8

has "$server" /usr/bin/ztServer
has "$server" /usr/share/man/man1/ztServer.1.gz
has "$server" /usr/lib/systemd/system/ztserver.service
has "$server" /etc/default/ztserver
has "$server" /usr/share/doc/zt-server/copyright
lacks "$server" /usr/include
lacks "$server" '/usr/bin/zt[A-RT-Z]'
lacks "$server" libzt.a
depends_on "$server" libpq5
depends_on "$server" libsqlite3-0
depends_on "$server" adduser

has "$dev" /usr/lib/libzt.a
has "$dev" /usr/include/zt/dbclient/rdb.h
has "$dev" /usr/lib/pkgconfig/zt.pc
has "$dev" /usr/lib/cmake/zt/ztConfig.cmake
has "$dev" /usr/share/doc/libzt-dev/copyright
lacks "$dev" /usr/bin/

debs=("$clients" "$server" "$dev")
python_debs=("$work"/out/python3-zt_*.deb)
python=""
if [ -f "${python_debs[0]}" ]; then
  python=${python_debs[0]}
  has "$python" /usr/lib/python3/dist-packages/zt/__init__.py
  has "$python" /usr/share/doc/python3-zt/copyright
  contents "$python" | grep -q '^/usr/lib/python3/dist-packages/zt/_zt.*\.so$' ||
    fail "python3-zt lacks the extension"
  lacks "$python" /usr/bin/
  depends_on "$python" python3
  debs+=("$python")
fi

for deb in "${debs[@]}"; do
  name=$(basename "$deb")
  [ "$(dpkg-deb -f "$deb" Section)" != "" ] || fail "$name has no section"
  mkdir -p "$work/x/$name"
  dpkg-deb -x "$deb" "$work/x/$name"
  for bin in "$work/x/$name"/usr/bin/* $(find "$work/x/$name" -name '*.so'); do
    [ -e "$bin" ] || continue
    if readelf -S "$bin" | grep -Eq '\.(symtab|debug_info)'; then fail "$name: $(basename "$bin") is not stripped"; fi
  done
  for page in $(find "$work/x/$name" -name '*.[1-9]*'); do
    case "$page" in
      *.gz) gzip -t "$page" || fail "$name: $page is not gzip" ;;
      */man/*) fail "$name: $page is not compressed" ;;
    esac
  done
done

# The service's control files: its options are a conffile, its scripts run.
dpkg-deb -e "$server" "$work/control"
grep -qx /etc/default/ztserver "$work/control/conffiles" || fail "options are not a conffile"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "zt-server has no executable $script"
  sh -n "$work/control/$script" || fail "zt-server $script does not parse"
done

root=$work/x/$(basename "$server")
version=$("$root/usr/bin/ztServer" --version) || fail "ztServer --version failed"
[[ "$version" == "ztServer (zt) "[0-9]* ]] || fail "ztServer --version printed: $version"

if [ -n "$python" ]; then
  site=$work/x/$(basename "$python")/usr/lib/python3/dist-packages
  said=$(PYTHONPATH=$site /usr/bin/python3 -c 'import zt; print(zt.apilevel)') ||
    fail "the unpacked python3-zt does not import"
  [ "$said" = "2.0" ] || fail "zt.apilevel is $said"
fi

if command -v systemd-analyze > /dev/null; then
  sed "s#/usr/bin/ztServer#$root/usr/bin/ztServer#" \
    "$root/usr/lib/systemd/system/ztserver.service" > "$work/ztserver.service"
  report=$(systemd-analyze verify --man=no "$work/ztserver.service" 2>&1) ||
    fail "systemd-analyze verify: $report"
  [ -z "$report" ] || fail "systemd-analyze verify: $report"
fi

[ "$failed" -eq 0 ] && echo "packages hold what they should"
exit "$failed"
