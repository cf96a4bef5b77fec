#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The decoder on microcontrollers, in emulators, against uart_decode:
#  - the decoder's portable tests built for an AVR (ATmega1284P: the test
#    tables need more than the Uno's 2 KiB of RAM; same core, 16-bit int)
#    run in simavr, and built for a Cortex-M3 run in qemu (mps2-an385);
#  - captures of the simulated board's serial line (a detector, a
#    1000-class classifier, each with garbage between frames and frames cut
#    short added) fed to the test firmware's UART on an ATmega328P in
#    simavr and on the Cortex-M3 in qemu: its output must equal uart_decode's
#    on the same capture, line for line;
#  - the Arduino library's examples built with arduino-builder for the Uno,
#    Nano, Mega 2560 and Leonardo (the library says architectures=avr),
#    and its PrintJson example run on the captures in simavr, against
#    uart_decode too.
# Prints flash/RAM use, and ends with "N passed, N failed".
# Usage: test.sh OUT_DIR NATIVE_BUILD_DIR (with simboard and uart_decode built)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
uart=$(dirname "$here")
out=${1:?usage: test.sh OUT_DIR NATIVE_BUILD_DIR}
native=${2:?usage: test.sh OUT_DIR NATIVE_BUILD_DIR}
simboard=$native/tools/simboard/simboard
uart_decode=$native/tools/uart/uart_decode
mkdir -p "$out"
out=$(cd "$out" && pwd)

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAILED: $*"; }
finish() { echo "$passed passed, $failed failed"; [ "$failed" -eq 0 ]; exit $?; }

# Every emulator and board run is bounded; a hang is reported as such.
EMU_TIMEOUT=180
BOARD_TIMEOUT=120

decoder_sources=("$uart/uart_frame_decoder.c" "$uart/uart_frame_json.c")
avr_flags=(-std=c99 -pedantic -Wall -Wextra -Werror -Os -DF_CPU=16000000UL -ffunction-sections -fdata-sections
           -Wl,--gc-sections -I"$uart" -I"$here")
cm3_flags=(-std=c99 -pedantic -Wall -Wextra -Werror -Os -mcpu=cortex-m3 -mthumb -ffunction-sections -fdata-sections
           -Wl,--gc-sections -nostdlib -isystem /usr/include/newlib/nano -T "$here/cm3.ld" -I"$uart" -I"$here")
# newlib nano with the no-OS stubs, named by hand (after the sources) as
# gcc's nano and nosys presets would name them.
cm3_libs=(-Wl,--start-group -lc_nano -lnosys -lgcc -Wl,--end-group)

build() {  # build NAME CMD...
  local name=$1; shift
  if "$@" > "$out/$name.build.log" 2>&1; then pass "build $name"; return 0; fi
  cat "$out/$name.build.log"; fail "build $name"; return 1
}

# --- builds ---
build avr_run cc -O2 -Wall -Wextra -Werror -o "$out/avr_run" "$here/avr_run.c" -lsimavr || finish
build firmware-avr avr-gcc -mmcu=atmega328p "${avr_flags[@]}" -o "$out/firmware-avr.elf" \
  "$here/firmware.c" "$here/board_avr.c" "${decoder_sources[@]}"
build tests-avr avr-gcc -mmcu=atmega1284p "${avr_flags[@]}" -o "$out/tests-avr.elf" \
  "$uart/tests/uart_decoder_portable_test.c" "$uart/tests/uart_test_target_mcu.c" "$here/board_avr.c" "${decoder_sources[@]}"
build firmware-cm3 arm-none-eabi-gcc "${cm3_flags[@]}" -o "$out/firmware-cm3.elf" \
  "$here/firmware.c" "$here/board_cm3.c" "$here/cm3_startup.c" "${decoder_sources[@]}" "${cm3_libs[@]}"
build tests-cm3 arm-none-eabi-gcc "${cm3_flags[@]}" -o "$out/tests-cm3.elf" \
  "$uart/tests/uart_decoder_portable_test.c" "$uart/tests/uart_test_target_mcu.c" "$here/board_cm3.c" \
  "$here/cm3_startup.c" "${decoder_sources[@]}" "${cm3_libs[@]}"
echo "--- sizes (text = flash; data + bss = RAM)"
avr-size "$out"/firmware-avr.elf "$out"/tests-avr.elf 2>/dev/null
arm-none-eabi-size "$out"/firmware-cm3.elf "$out"/tests-cm3.elf 2>/dev/null

# run_avr OUT EEPROM_WORD INPUT ELF [MCU]; run_cm3 OUT ARG INPUT ELF
run_avr() {
  timeout "$EMU_TIMEOUT" "$out/avr_run" --mcu "${5:-atmega328p}" --eeprom-word "$2" --input "$3" "$4" > "$1" 2> "$1.err"
  local rc=$?
  [ $rc -eq 124 ] && echo "simavr did not end within $EMU_TIMEOUT s" >> "$1.err"
  return $rc
}
run_cm3() {
  timeout "$EMU_TIMEOUT" qemu-system-arm -M mps2-an385 -display none -monitor none -nodefaults -serial stdio \
    -semihosting-config enable=on,target=native,arg=firmware,arg="$2" -kernel "$4" < "$3" > "$1" 2> "$1.err"
  local rc=$?
  [ $rc -eq 124 ] && echo "qemu did not end within $EMU_TIMEOUT s" >> "$1.err"
  return $rc
}

# --- the decoder's tests on the targets ---
: > "$out/empty.bin"
tests_on() {  # tests_on NAME RUNNER...
  local name=$1; shift
  if "$@" && tail -n 1 "$out/$name.txt" | grep -qE '^[0-9]+ passed, 0 failed$'; then
    pass "decoder tests on $name: $(tail -n 1 "$out/$name.txt")"
  else
    cat "$out/$name.txt" "$out/$name.txt.err" 2>/dev/null | sed "s/^/  | /"; fail "decoder tests on $name"
  fi
}
[ -e "$out/tests-avr.elf" ] && tests_on avr-tests run_avr "$out/avr-tests.txt" 0 "$out/empty.bin" "$out/tests-avr.elf" atmega1284p
[ -e "$out/tests-cm3.elf" ] && tests_on cm3-tests run_cm3 "$out/cm3-tests.txt" 0 "$out/empty.bin" "$out/tests-cm3.elf"

# --- captures of the simulated board's line ---
# capture NAME LINES SIMBOARD-ARGS...: the board runs until LINES frames
# were printed; simboard ends when head goes. Its web port lies below the
# kernel's ephemeral range and is claimed as the C++ tests claim theirs (a
# lock on $TMPDIR/visiond-test-ports/PORT while the board runs); a port that
# is locked or taken all the same is traded for another.
capture() {
  local name=$1 lines=$2; shift 2
  local claims=${TMPDIR:-/tmp}/visiond-test-ports port try rc
  mkdir -p -m 1777 "$claims"
  for try in 1 2 3 4 5 6 7 8; do
    port=$(( 20000 + RANDOM % 12768 ))
    flock -n -E 75 "$claims/$port" timeout "$BOARD_TIMEOUT" "$simboard" --root "$out/root-$name" --port "$port" \
      --capture "$out/$name.bin" "$@" 2> "$out/$name.simboard.log" | head -n "$lines" > "$out/$name.simboard.txt"
    rc=${PIPESTATUS[0]}
    [ "$rc" = 75 ] && continue
    grep -q "port $port cannot be used" "$out/$name.simboard.log" || break
  done
  if [ "$(wc -l < "$out/$name.simboard.txt")" -eq "$lines" ] && [ -s "$out/$name.bin" ]; then
    pass "capture $name ($(wc -c < "$out/$name.bin") bytes)"
  else
    tail -n 20 "$out/$name.simboard.log"; fail "capture $name"; return 1
  fi
}
rm -rf "$out/root-detector" "$out/root-classifier"
capture detector 12 --demo --demo-model sim --fps 15
mkdir -p "$out/root-classifier/userdata/model"
sed 's/"classes": *[0-9]*/"classes": 1000/' "$uart/../../board/models/mobilenet.rknn" \
  > "$out/root-classifier/userdata/model/mobilenet.rknn"
seq -f 'class%g' 1 1000 > "$out/root-classifier/userdata/model/labels.txt"
capture classifier 8 --start --fps 15

# mixed NAME: the capture with garbage between frames (a lone sync, a sync
# with an impossible count, noise), a frame cut short in the middle and one
# at the end. Offsets are arbitrary, so some frames are broken mid-way too.
mixed() {
  local src="$out/$1.bin" dst="$out/$1-mixed.bin" size
  size=$(wc -c < "$src")
  {
    printf '\x00\xeb\x11\x90\xeb\xeb'
    head -c $((size / 3)) "$src"
    printf '\xeb\x90\xfe\x42\x90'
    head -c 9 "$src"
    tail -c +$((size / 3 + 1)) "$src" | head -c $((size / 3))
    printf '\x13\x37\xeb'
    tail -c +$((2 * (size / 3) + 1)) "$src"
    head -c 20 "$src"
  } > "$dst"
}

# compare NAME CLASSES: both firmwares on NAME's capture against uart_decode.
compare() {
  local name=$1 classes=$2 bin="$out/$1.bin" args=()
  [ "$classes" -gt 0 ] && args=(--classes "$classes")
  "$uart_decode" "${args[@]}" "$bin" > "$out/$name.want.txt"
  local frames bad
  frames=$(grep -c '"type":"\(detections\|scores\)"' "$out/$name.want.txt")
  bad=$(grep -c '"type":"bad"' "$out/$name.want.txt")
  for target in avr cm3; do
    local got="$out/$name.$target.txt"
    if [ ! -e "$out/firmware-$target.elf" ]; then fail "$target on $name: no firmware"; continue; fi
    "run_$target" "$got" "$classes" "$bin" "$out/firmware-$target.elf"
    local rc=$?
    if [ $rc -eq 0 ] && cmp -s "$out/$name.want.txt" "$got"; then
      pass "$target firmware on $name: same $(wc -l < "$got") lines as uart_decode ($frames frames, $bad bad)"
    else
      echo "exit $rc; $(cat "$got.err" 2>/dev/null | tail -n 3)"
      diff "$out/$name.want.txt" "$got" | head -n 10 | cut -c 1-300
      fail "$target firmware on $name"
    fi
  done
}
for name in detector classifier; do
  [ -s "$out/$name.bin" ] || continue
  classes=0; [ "$name" = classifier ] && classes=1000
  mixed "$name"
  compare "$name" "$classes"
  compare "$name-mixed" "$classes"
  # The mixed capture must hold bad frames, or it tests nothing new.
  if grep -q '"type":"bad"' "$out/$name-mixed.want.txt" && grep -q '"reason":"truncated"' "$out/$name-mixed.want.txt"; then
    pass "$name-mixed has bad and cut frames"
  else
    fail "$name-mixed has no bad or no cut frame"
  fi
done

# --- the Arduino library, built for the Uno, Nano, Mega and Leonardo ---
# (The -prefs: the core's WString.cpp needs DECIMAL_DIG, which gcc-avr 5.4 gives C only.)
libs="$out/libraries"
build_sketch() {  # build_sketch DIR FQBN NAME SKETCH.ino
  mkdir -p "$1"
  if timeout "$EMU_TIMEOUT" arduino-builder -hardware /usr/share/arduino/hardware -hardware /usr/share/arduino-builder \
       -tools /usr/bin -tools /usr/share/arduino-builder -fqbn "$2" \
       -prefs "compiler.cpp.extra_flags=-DDECIMAL_DIG=__DECIMAL_DIG__" -libraries "$libs" \
       -build-path "$1" "$4" > "$1.log" 2>&1; then
    pass "arduino-builder $3 ($2): $(grep -h 'Sketch uses\|Global variables use' "$1.log" | cut -d'(' -f1 | tr '\n' ' ')"
    avr-size "$1/$(basename "$4").elf"
  else
    tail -n 30 "$1.log"; fail "arduino-builder $3 ($2)"
  fi
}
uno() { build_sketch "$out/arduino-$1" arduino:avr:uno "$1" "$2"; }  # uno NAME SKETCH.ino
# The library's declared architecture (avr) on the boards its README names.
other_boards="nano:arduino:avr:nano:cpu=atmega328 mega:arduino:avr:mega:cpu=atmega2560 leonardo:arduino:avr:leonardo"
if grep -qx 'architectures=avr' "$uart/arduino/library.properties"; then
  pass "library.properties: architectures=avr, the architecture built here"
else
  fail "library.properties: architectures is not the one built here (avr)"
fi
if bash "$uart/arduino/make_library.sh" "$libs" > /dev/null; then
  for ex in "$libs"/CameraResults/examples/*/; do
    ex=$(basename "$ex")
    uno "$ex" "$libs/CameraResults/examples/$ex/$ex.ino"
    for b in $other_boards; do
      build_sketch "$out/arduino-${b%%:*}-$ex" "${b#*:}" "$ex" "$libs/CameraResults/examples/$ex/$ex.ino"
    done
  done
  # The footprint with a 1000-class classifier, and a baseline that only uses Serial.
  mkdir -p "$out/sketches/ClassLed1000" "$out/sketches/SerialOnly"
  sed 's/^const size_t kClasses = 0;/const size_t kClasses = 1000;/' "$libs/CameraResults/examples/ClassLed/ClassLed.ino" \
    > "$out/sketches/ClassLed1000/ClassLed1000.ino"
  uno ClassLed1000 "$out/sketches/ClassLed1000/ClassLed1000.ino"
  printf 'void setup() { Serial.begin(115200); }\nvoid loop() { if (Serial.available()) Serial.write(Serial.read()); }\n' \
    > "$out/sketches/SerialOnly/SerialOnly.ino"
  uno SerialOnly "$out/sketches/SerialOnly/SerialOnly.ino"
  mkdir -p "$out/sketches/PrintJson1000"
  sed 's/^const size_t kClasses = 0;/const size_t kClasses = 1000;/' "$libs/CameraResults/examples/PrintJson/PrintJson.ino" \
    > "$out/sketches/PrintJson1000/PrintJson1000.ino"
  uno PrintJson1000 "$out/sketches/PrintJson1000/PrintJson1000.ino"
else
  fail "make_library.sh"
fi

# The library itself on the emulated Uno: the PrintJson sketch (Arduino core,
# HardwareSerial, CameraResults::poll and printJson) on the same captures
# must print uart_decode's lines (println ends them with CR LF). The sketch
# prints on the UART it reads, and the core's receive buffer is 64 bytes, so
# the capture comes at a rate the printing keeps up with (a 1000-class line
# is some 3 800 characters for 1004 bytes of frame), not at the line's.
sketch_on() {  # sketch_on NAME SKETCH_NAME CAPTURE RATE
  local elf="$out/arduino-$2/$2.ino.elf" got="$out/$1.uno.txt"
  [ -e "$elf" ] && [ -s "$out/$3.bin" ] || { fail "$2 on $3: no sketch or capture"; return; }
  # The first byte comes once the sketch has started (Serial.begin in setup).
  timeout "$EMU_TIMEOUT" "$out/avr_run" --rate "$4" --start-after 0.2 --stop-after 1 --limit 150 --input "$out/$3.bin" "$elf" \
    > "$got" 2> "$got.err"
  local rc=$?
  if [ $rc -eq 0 ] && tr -d '\r' < "$got" | cmp -s "$out/$3.want.txt" -; then
    pass "Arduino $2 on $3 in simavr: same $(wc -l < "$got") lines as uart_decode"
  else
    echo "exit $rc; $(tail -n 3 "$got.err")"
    tr -d '\r' < "$got" | diff "$out/$3.want.txt" - | head -n 10 | cut -c 1-300
    fail "Arduino $2 on $3"
  fi
}
sketch_on print-detector PrintJson detector 800
sketch_on print-detector-mixed PrintJson detector-mixed 800
sketch_on print-classifier-mixed PrintJson1000 classifier-mixed 150
finish
