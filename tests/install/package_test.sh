#!/usr/bin/env bash
# The Debian package as a plant's PC gets it: cpack from the build tree into a
# temporary folder, the .deb's name, version and found dependencies, and then,
# unpacked with dpkg-deb -x into a temporary root: the programs run, the
# manual pages open with man -l and agree with --help, the link library loads
# into a C program built against the unpacked header, the completion
# completes, and the installed simulator runs the installed scenarios.
#   package_test.sh BUILD_DIR C_COMPILER
set -uo pipefail
build=$1
cc=$2
work=$(mktemp -d /tmp/flashloader-package-test.XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
# check WHAT COMMAND...: the command's success, said either way.
check() { local what=$1; shift; if "$@"; then ok "$what"; else fail "$what"; fi; }
# Ends the test at a failure that leaves nothing further to look at.
need() { local what=$1; shift; "$@" || { fail "$what"; exit 1; }; }
contains() { grep -qF -- "$2" <<<"$1"; }

version_line=$("$build/app/flashloader" --version | head -n 1)
version=${version_line#flashloader }
arch=$(dpkg --print-architecture)

# The package, by cpack from this build tree.
need "cpack writes the package" \
  cpack --config "$build/flashloader-cpack.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; exit 1; }
deb=$work/out/flashloader_${version}_${arch}.deb
need "the package is named flashloader_${version}_${arch}.deb (have: $(ls "$work/out"))" test -f "$deb"
fields=$(dpkg-deb -f "$deb")
check "the package's version is the program's" contains "$fields" "Version: $version"
# Found by dpkg-shlibdeps from the binaries, not written by hand.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libsqlite3-0; do
  check "Depends names $library ($depends)" contains "$depends" "$library"
done

root=$work/root
need "dpkg-deb -x unpacks the package" dpkg-deb -x "$deb" "$root"
bin=$root/usr/bin

# The programs.
out=$("$bin/flashloader" --version)
check "flashloader --version runs and says $version_line" test "$(head -n 1 <<<"$out")" = "$version_line"
help=$("$bin/flashloader" --help)
check "flashloader --help exits 0" test $? -eq 0
check "flashloader --help begins with its usage" contains "$(head -n 1 <<<"$help")" "usage: flashloader [-c PORT]"
check "bussim --help runs" "$bin/bussim" --help >/dev/null

# The manual pages, as man formats them, without a warning from groff.
man_page() {  # FILE: the formatted page on standard output, warnings on error
  LC_ALL=C.UTF-8 MANROFFSEQ= MANWIDTH=80 man -E ascii --warnings -l "$1" 2>"$work/man.err"
}
page=$(man_page "$root/usr/share/man/man1/flashloader.1.gz")
check "man -l opens flashloader(1)" contains "$page" "flashloader - upgrade the firmware"
check "flashloader(1) formats without warnings: $(cat "$work/man.err")" test ! -s "$work/man.err"
for part in SYNOPSIS OPTIONS "EXIT STATUS" ENVIRONMENT FILES "INTERRUPTED UPGRADES" EXAMPLES \
            FLASHLOADER_PORTS FLASHLOADER_STORE flashloader-PORT.log low-latency dialout \
            /dev/serial/by-id "-c PORT" "--report FILE"; do
  check "flashloader(1) has $part" contains "$page" "$part"
done
# One source: every option and exit code of --help is an item of the page.
while IFS= read -r term; do
  check "flashloader(1) has --help's item $term" awk -v t="$term" '
    index($0, "       " t) == 1 && substr($0, 8 + length(t), 1) ~ /^ ?$/ { found = 1 }
    END { exit !found }' <<<"$page"
done < <(sed -nE 's/^  ([^ ].*)$/\1/p' <<<"$help" | sed -E 's/  .*//')
page=$(man_page "$root/usr/share/man/man1/bussim.1.gz")
check "man -l opens bussim(1)" contains "$page" "bussim - simulated RS-485 bus"
check "bussim(1) carries bussim --help" contains "$page" "--scenario FILE"

# The link library from a C program: linked by -ltarbuslink against the
# unpacked header, and loaded again by its soname with dlopen.
lib=$(dirname "$(find "$root/usr/lib" -name 'libtarbuslink.so.0' | head -n 1)")
need "the package holds libtarbuslink.so.0" test -e "$lib/libtarbuslink.so.0"
check "libtarbuslink.so leads to the soname's file" test "$(readlink -f "$lib/libtarbuslink.so")" = "$(readlink -f "$lib/libtarbuslink.so.0")"
check "libtarbuslink's soname is libtarbuslink.so.0" \
  grep -q "SONAME *libtarbuslink.so.0$" <(objdump -p "$lib/libtarbuslink.so.0")
cat >"$work/load_link.c" <<'PROGRAM'
#include <dlfcn.h>
#include <stdio.h>
#include <tarbus_link.h>

int main(void) {
  int major = -1, minor = -1, revision = -1;
  TarbusLink_GetVersion(&major, &minor, &revision);
  void* link = dlopen("libtarbuslink.so.0", RTLD_NOW);
  if (!link) { fprintf(stderr, "%s\n", dlerror()); return 1; }
  void* init = dlsym(link, "TarbusLink_Init");
  printf("%d.%d.%d %s\n", major, minor, revision, init ? "Init" : "no Init");
  /* No link was started: the port has none. */
  return TarbusLink_GetAddress("/dev/null") == 255 ? 0 : 2;
}
PROGRAM
check "a C program builds against the unpacked header and library" \
  "$cc" -std=c11 -Wall -Wextra -Werror -I"$root/usr/include" "$work/load_link.c" \
  -L"$lib" -ltarbuslink -ldl -o "$work/load_link"
out=$(LD_LIBRARY_PATH=$lib "$work/load_link")
check "the C program runs with the unpacked library" test $? -eq 0
check "it calls TarbusLink_GetVersion and finds TarbusLink_Init by dlsym ($out)" \
  grep -qE '^[0-9]+\.[0-9]+\.[0-9]+ Init$' <<<"$out"
others=$(nm -D --defined-only "$lib/libtarbuslink.so.0" | awk '{print $3}' | grep -v '^TarbusLink_')
check "the library exports only TarbusLink_* (also: $others)" test -z "$others"

# The installed completion completes as the one in the source tree does.
completion=$root/usr/share/bash-completion/completions/flashloader
check "the installed completion completes" bash "$(dirname "$0")/completion_test.sh" "$completion"

# The installed simulator with the installed scenarios: the image they name
# by a relative path is where it says, and the program lists the devices of
# the demonstration bus.
for scenario in "$root"/usr/share/flashloader/sim/scenarios/*.txt; do
  name=$(basename "$scenario")
  "$bin/bussim" --link "$work/bus-$name" --scenario "$scenario" --verbose >"$work/bussim.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 200); do
    [ -e "$work/bus-$name" ] || ! kill -0 "$sim_pid" 2>/dev/null && break
    sleep 0.1
  done
  check "the installed bussim runs the installed $name: $(head -n 3 "$work/bussim.log")" test -e "$work/bus-$name"
  if [ "$name" = demo.txt ] && [ -e "$work/bus-$name" ]; then
    listing=$(cd "$work" && FLASHLOADER_PORTS=$work/bus-$name FLASHLOADER_STORE=$work/devices.sqlite \
              timeout 300 "$bin/flashloader" --list --json)
    check "flashloader --list finds the demonstration bus's devices: $listing" \
      test "$(grep -c '"address"' <<<"$listing")" -ge 2
  fi
  kill "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  sim_pid=
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
