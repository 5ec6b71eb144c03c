#!/usr/bin/env bash
# Brantle's main job. Installs what is missing, builds, and lays out a working folder
# (build/run: Brantle.exe, our tools in flair68\bin\win\, an empty tempfile\ and the sample
# libraries in samples\), then:
#  - with a display: opens Brantle there, under Wine, for you to use;
#  - without one: runs the same dialog on Xvfb, drives one whole build of the sample libraries
#    through it as a person would (add the samples folder, press 确认生成, answer the box),
#    and prints the log pane, where IDA.sig is, a summary of it and a picture of the dialog.
# The 64-bit build runs here, since 32-bit Windows programs cannot run on these machines;
# build/win32/dist holds the shipped 32-bit program (scripts/release.sh packs it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
echo "run: building"
cmake --preset win64 >/dev/null
cmake --build --preset win64 --target Brantle pcf sigmake sigdump samples brantle-drive >/dev/null

work=$root/build/run
rm -rf "$work"
mkdir -p "$work/tempfile" "$work/flair68/bin/win" "$work/samples"
cp build/win64/dist/Brantle.exe "$work/"
cp build/win64/dist/flair68/bin/win/*.exe "$work/flair68/bin/win/"
cp build/win64/samples/*.lib "$work/samples/"
export WINEPREFIX=$root/build/run-wineprefix
wine=$root/scripts/wine
# Brantle passes its entries on to the tools as Windows paths; Wine shows / as drive Z:.
samples="Z:$(printf '%s' "$work/samples" | tr / '\\')"

cd "$work"
if [ -n "${DISPLAY:-}" ]; then
  echo "run: opening Brantle in $work (sample libraries: $samples)"
  exec "$wine" Brantle.exe
fi

picture=$root/build/run-dialog.png
status=0
echo "run: one build of $samples through Brantle's dialog (no display: on Xvfb); its log pane:"
# Wine's note that the X connection closed, when Xvfb ends, is no news.
xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$wine" "$root/build/win64/brantle-drive.exe" --screenshot 'Z:\tmp\brantle-run.bmp' "$samples" \
  2> >(grep -v '^X connection to' >&2) || status=$?
/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
if [ -f /tmp/brantle-run.bmp ]; then
  convert /tmp/brantle-run.bmp "$picture" && rm -f /tmp/brantle-run.bmp
fi

echo
if [ -f tempfile/IDA.sig ]; then
  echo "IDA.sig: $work/tempfile/IDA.sig ($(stat -c %s tempfile/IDA.sig) bytes)"
  "$wine" flair68/bin/win/sigdump.exe -s tempfile/IDA.sig | tr -d '\r'
  echo "work folder now holds: $(ls tempfile | tr '\n' ' ')"
else
  echo "IDA.sig was not made (see the log above)"
  status=1
fi
[ -f "$picture" ] && echo "picture of the dialog: $picture"
exit $status
