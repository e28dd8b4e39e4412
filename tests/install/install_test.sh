#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR "PROGRAMS": stages an installation and builds a
# program on it twice (pkg-config, find_package), then runs both.
set -euo pipefail
build=$1
src=$2
programs=$3
stage=$(mktemp -d "${TMPDIR:-/tmp}/zt-install-XXXXXX")
trap 'rm -rf "$stage"' EXIT
prefix=/opt/zt-staged
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" > "$stage/install.log"
root=$stage$prefix

missing=0
for f in lib/libzt.a include/zt/runtime/qor.h include/zt/transport/port.h \
         include/zt/dbclient/rdb.h include/zt/sql/sql.h lib/pkgconfig/zt.pc \
         lib/cmake/zt/ztConfig.cmake lib/cmake/zt/ztTargets.cmake share/man/man1/ztSql.1.gz share/man/man7/ztsql.7.gz \
         share/doc/zt/README; do
  [ -e "$root/$f" ] || { echo "not installed: $f"; missing=1; }
done
for p in $programs; do
  [ -x "$root/bin/$p" ] || { echo "not installed: bin/$p"; missing=1; }
done
# The wire codec is the suite's own: programs built on the library never see it.
[ ! -e "$root/include/zt/dbclient/rdb_wire.h" ] || { echo "installed: the internal wire header"; missing=1; }
[ "$missing" -eq 0 ]

expected="server stop[b000011]"
export PKG_CONFIG_PATH=$root/lib/pkgconfig
# shellcheck disable=SC2046
c++ -std=c++20 "$src/tests/install/app/main.cpp" \
    $(pkg-config --define-variable=prefix="$root" --cflags --libs zt) -o "$stage/app_pc"
[ "$("$stage/app_pc")" = "$expected" ] || { echo "pkg-config build printed something else"; exit 1; }

cmake -S "$src/tests/install/app" -B "$stage/app-build" -DCMAKE_PREFIX_PATH="$root" > /dev/null
cmake --build "$stage/app-build" > /dev/null
[ "$("$stage/app-build/zt_app")" = "$expected" ] || { echo "find_package build printed something else"; exit 1; }
echo "installed and built against it"
