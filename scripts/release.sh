#!/usr/bin/env bash
# Packs the shipped 32-bit build into build/brantle-win32.zip: Brantle.exe, our tools in
# flair68\bin\win\, an empty tempfile\ and a short read-me for Windows users.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset win32 >/dev/null
cmake --build --preset win32 >/dev/null

stage=build/release/Brantle
rm -rf build/release build/brantle-win32.zip
mkdir -p "$stage/tempfile" "$stage/flair68/bin/win"
cp build/win32/dist/Brantle.exe "$stage/"
cp build/win32/dist/flair68/bin/win/*.exe "$stage/flair68/bin/win/"
cp docs/README-Windows.txt "$stage/README.txt"
# An empty folder does not survive every unzip tool; a note keeps tempfile\ in place.
printf 'Brantle work folder: pattern files and IDA.sig are written here.\r\n' > "$stage/tempfile/README.txt"
(cd build/release && cmake -E tar cf ../brantle-win32.zip --format=zip Brantle)
echo "build/brantle-win32.zip"
unzip -l build/brantle-win32.zip | tail -n +2
