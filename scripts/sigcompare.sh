#!/bin/bash
# Runs our sigmake over the real cases beside the project (../shared/fixtures/flirt-corpus and
# flirt-corpus-more, and the older ../shared/fixtures/flirt) the way the kit's signatures were made, and says per case
# whether our .sig is byte-identical to the kit's, equal in content (the same modules in every
# leaf, in another order), or different, with the first differing lines of both dumps.
#   scripts/sigcompare.sh [bin folder] [name filter]
# The bin folder defaults to build/native/bin; SHOW=<n> sets how many differing lines are shown.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/native/bin}
filter=${2:-}
show=${SHOW:-6}
shared=$root/../shared/fixtures
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

same=0; content=0; differ=0
run_case() {   # name, kit .sig, .exc or "", .pat files...
    local name=$1 real=$2 exc=$3; shift 3
    [[ -n $filter && $name != *$filter* ]] && return
    local version lib
    version=$((16#$(xxd -s 6 -l 1 -p "$real")))
    lib=$("$bin/sigdump" -s "$real" | sed -n 's/^library: //p')
    apps=$("$bin/sigdump" "$real" | sed -n 's/^application types: //p')
    rm -f "$work"/out.*
    [[ -n $exc ]] && cp "$exc" "$work/out.exc"
    if ! "$bin/sigmake" -v"$version" -a"$apps" -n"$lib" "$@" "$work/out.sig" >"$work/log" 2>&1; then
        echo "DIFFERS  $name: sigmake failed: $(tail -1 "$work/log")"; differ=$((differ + 1)); return
    fi
    if cmp -s "$work/out.sig" "$real"; then
        echo "BYTES    $name"; same=$((same + 1)); return
    fi
    "$bin/sigdump" "$work/out.sig" | tail -n +2 >"$work/ours"
    "$bin/sigdump" "$real" | tail -n +2 >"$work/kit"
    if cmp -s <(sort "$work/ours") <(sort "$work/kit"); then
        echo "CONTENT  $name (module order inside a leaf differs)"; content=$((content + 1)); return
    fi
    echo "DIFFERS  $name: $(comm -23 <(sort "$work/ours") <(sort "$work/kit") | wc -l) lines only ours," \
         "$(comm -13 <(sort "$work/ours") <(sort "$work/kit") | wc -l) only the kit's"
    diff <(sort "$work/ours") <(sort "$work/kit") | grep '^[<>]' | cut -c1-400 | head -"$show" | sed 's/^/    /'
    differ=$((differ + 1))
}

f=$shared/flirt
run_case pairs/boost_exception_x64 "$f/pairs/libboost_exception-vc140-mt-x64-1_70.sig" "" "$f/pairs/libboost_exception-vc140-mt-x64-1_70.pat"
run_case pairs/boost_exception_x32 "$f/pairs/libboost_exception-vc140-mt-x32-1_70.sig" "" "$f/pairs/libboost_exception-vc140-mt-x32-1_70.pat"
run_case pairs/boost_atomic_x64 "$f/pairs/libboost_atomic-vc140-mt-x64-1_70.sig" "" "$f/pairs/libboost_atomic-vc140-mt-x64-1_70.pat"
for p in d3dxof61 fastfile5 dinput8 __EH_prolog3; do
    run_case pairs/$p "$f/pairs/$p.sig" "" "$f/pairs/$p.pat"
done
run_case lua50 "$f/lua50/lua50.sig" "$f/lua50/lua50.exc" "$f"/lua50/lua50_{0,1,2}.pat
run_case gba-libc "$f/gba-libc/libc.sig" "$f/gba-libc/libc.exc" "$f/gba-libc/libc.pat"
run_case libcmt-x86 "$f/libcmt-x86/libcmt_15_msvc_x86.sig" "$f/libcmt-x86/libcmt_15_msvc_x86.exc" "$f/libcmt-x86/libcmt_15_msvc_x86.pat"

for corpus in flirt-corpus flirt-corpus-more; do
    [[ -d $shared/$corpus ]] || continue
    for sig in $(find "$shared/$corpus" -name '*.sig' | sort); do
        base=${sig%.sig}
        [[ -f $base.pat ]] || continue
        exc=""; [[ -f $base.exc ]] && exc=$base.exc
        run_case "$corpus/${base#$shared/$corpus/}" "$sig" "$exc" "$base.pat"
    done
done
echo "byte-identical $same, same content $content, different $differ"
