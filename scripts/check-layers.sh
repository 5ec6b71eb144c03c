#!/usr/bin/env bash
# Checks that flair/lib keeps its layers: a file includes headers of its own folder and of the
# folders below it in the list, never above; an object format's folder (objects/<format>/)
# includes no other format's folder. Prints each include that breaks this and exits 1.
set -u
cd "$(dirname "$0")/../flair/lib" || exit 2

layers=(io flirt objects patterns signatures programs matching commands)
rank() {
  local i
  for i in "${!layers[@]}"; do
    [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}

status=0
while IFS= read -r file; do
  folder=${file%%/*}
  own=$(rank "$folder")
  if [ "$own" -lt 0 ]; then
    echo "$file: in no layer (known layers: ${layers[*]})"
    status=1
    continue
  fi
  while IFS= read -r header; do
    target=${header%%/*}
    theirs=$(rank "$target")
    if [ "$header" = "$target" ] || [ "$theirs" -lt 0 ]; then
      echo "$file: includes \"$header\", which is in no layer"
      status=1
    elif [ "$theirs" -gt "$own" ]; then
      echo "$file: includes \"$header\" from $target, a layer above $folder"
      status=1
    elif [ "$folder" = objects ] && [ "$target" = objects ]; then
      # objects/<format>/... may use objects/*.h and its own format's folder only.
      mine=$(echo "$file" | cut -d/ -f2); other=$(echo "$header" | cut -d/ -f2)
      if [[ "$file" == objects/*/* && "$header" == objects/*/* && "$mine" != "$other" ]]; then
        echo "$file: includes \"$header\" of another object format"
        status=1
      fi
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort)

[ "$status" -eq 0 ] && echo "flair/lib: every include points to its own layer or one below"
exit "$status"
