#!/usr/bin/env bash
# The bash completion, as bash calls it on Tab: COMP_WORDS and COMP_CWORD
# set, the function called, COMPREPLY read. The machine's ports come from a
# stand-in for the device folders, which a test machine does not have;
# FLASHLOADER_PORTS and the paths are real, in a folder of the test's own.
# usage: completion_test.sh COMPLETION_FILE
set -uo pipefail
completion=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/runs/night" "$work/sim"
: >"$work/sim/flashbus0"
: >"$work/runs/report.json"
cd "$work" || exit 1
failed=0 passed=0
complete_words() {  # WORD... : the completions of the last word, one a line
  FLASHLOADER_PORTS="$work/sim/flashbus0:/dev/serial/by-id/usb-plant-hall" \
    bash --norc --noprofile -c '
    source "$1"; shift
    _flashloader_machine_ports() { printf "%s\n" /dev/serial/by-id/usb-FTDI_A1-if00-port0 /dev/ttyUSB0 /dev/ttyACM0; }
    COMP_WORDS=(flashloader "$@"); COMP_CWORD=$#
    _flashloader
    printf "%s\n" "${COMPREPLY[@]}"' complete "$completion" "$@"
}
# words | the completions expected, each on its own line ('' is an empty word)
cases=(
  "--up|--upgrade-all"
  "--li|--list"
  "--on|--one-at-a-time"
  "--fo|--forget="
  "--forget 30|"
  "--po|--port="
  "-c /dev/ttyU|/dev/ttyUSB0"
  "-c /dev/serial/|/dev/serial/by-id/usb-plant-hall /dev/serial/by-id/usb-FTDI_A1-if00-port0"
  "-c/dev/ttyA|-c/dev/ttyACM0"
  "--port = /dev/tty|/dev/ttyUSB0 /dev/ttyACM0"
  "--port /dev/ttyA|/dev/ttyACM0"
  "-c $work/sim/f|$work/sim/flashbus0"
  "-c si|sim/"
  "--port=sim/|--port=sim/flashbus0"
  "-fN|-fNO"
  "-f ''|YES NO"
  "-b n|NO"
  "-v Y|YES"
  "--upgrade-all -b|-bYES -bNO"
  "-a ''|"
  "--report ru|runs/"
  "--report runs/|runs/night/ runs/report.json"
  "--capture=runs/r|--capture=runs/report.json"
)
for case in "${cases[@]}"; do
  words=${case%%|*}
  expected=${case#*|}
  # shellcheck disable=SC2086  # the words are split as bash splits the line
  eval "set -- $words"
  got=$(complete_words "$@" | sort | tr '\n' ' ')
  expected=$(printf '%s\n' $expected | sort | tr '\n' ' ')
  expected=${expected% }
  got=${got% }
  if [ "$got" = "$expected" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: flashloader $words<Tab> gives '$expected', got '$got'"
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
