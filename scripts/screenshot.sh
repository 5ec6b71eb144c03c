#!/usr/bin/env bash
# Takes a picture of Brantle's dialog as a user sees it: the real Brantle.exe of the 64-bit
# build runs under Xvfb inside Wine's virtual desktop (which draws the frame and caption),
# started from a working folder laid out as on a user's machine (C:\Brantle with tempfile\ and
# flair68\bin\win\). The picture is cut to the dialog window.
#   scripts/screenshot.sh [BUILD_DIR] [OUTPUT.png]      defaults: build/win64, docs/brantle-dialog.png
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build/win64}")
out=$(realpath -m "${2:-$root/docs/brantle-dialog.png}")
exe=$build/dist/Brantle.exe
[ -f "$exe" ] || { echo "screenshot: $exe not found; build the win64 preset first" >&2; exit 1; }
for tool in xvfb-run xwininfo import convert; do
  command -v "$tool" >/dev/null || { echo "screenshot: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

# A prefix of its own, so that the picture never depends on what the tests left in theirs.
export WINEPREFIX=$build/wineprefix-screenshot
export BRANTLE_SCREENSHOT_EXE=$exe BRANTLE_SCREENSHOT_OUT=$out BRANTLE_WINE=$root/scripts/wine

# The part that needs the X display runs under xvfb-run, which ends Xvfb afterwards.
xvfb-run -a -s "-screen 0 1024x768x24" bash -euo pipefail -c '
  wine=$BRANTLE_WINE
  "$wine" cmd /c exit >/dev/null 2>&1 || true      # makes the prefix (with its fonts) on first use
  work=$WINEPREFIX/drive_c/Brantle
  rm -rf "$work"
  mkdir -p "$work/tempfile" "$work/flair68/bin/win"
  cp "$BRANTLE_SCREENSHOT_EXE" "$work/"
  cp "$(dirname "$BRANTLE_SCREENSHOT_EXE")"/flair68/bin/win/*.exe "$work/flair68/bin/win/" 2>/dev/null || true

  cd "$work"
  "$wine" explorer /desktop=Brantle,640x480 Brantle.exe >/dev/null 2>&1 &
  runner=$!
  stop() {
    kill "$runner" 2>/dev/null || true
    /usr/lib/wine/wineserver -k 2>/dev/null || true   # only this private prefix
  }
  trap stop EXIT

  shot=$(mktemp --suffix=.png)
  previous=
  # Wait for the desktop window, then until two pictures a second apart are the same.
  for _ in $(seq 1 90); do
    sleep 1
    id=$(xwininfo -root -tree 2>/dev/null | awk "/\"Brantle - Wine desktop\"/ {print \$1; exit}")
    [ -n "$id" ] || continue
    import -window "$id" "$shot" 2>/dev/null || continue
    sum=$(md5sum < "$shot")
    if [ "$sum" = "$previous" ]; then
      # The desktop around the dialog is one colour: trimming it leaves the dialog window.
      convert "$shot" -trim +repage "$BRANTLE_SCREENSHOT_OUT"
      rm -f "$shot"
      exit 0
    fi
    previous=$sum
  done
  rm -f "$shot"
  echo "screenshot: the dialog did not appear" >&2
  exit 1
'
echo "screenshot: wrote $out"
