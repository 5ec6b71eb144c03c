#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Idempotent: packages already present are not touched, the locale is generated once.
set -euo pipefail

packages=(
  cmake ninja-build make g++ pkg-config
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  wine wine64 fonts-wine
  xvfb xauth x11-utils
  locales fonts-wqy-microhei
  googletest zlib1g-dev libz-mingw-w64-dev
  clang lld llvm libclang-rt-14-dev
  # Mach-O fixtures: clang's Apple targets, llvm-ar, llvm-lipo-14 (llvm-14) for universal files,
  # ld64.lld-16 (lld-16: it applies arm64 linker optimisation hints) and ld64.lld-14 (lld-14)
  llvm-14 lld-14 lld-16
  imagemagick python3 zip unzip time
  # C libraries and cross toolchains for pcf's ELF tests: real libc.a per machine, static
  # programs linked from them, hand-built objects from each machine's assembler
  libc6-dev
  gcc-i686-linux-gnu libc6-dev-i386-cross
  gcc-aarch64-linux-gnu libc6-dev-arm64-cross
  gcc-arm-linux-gnueabihf libc6-dev-armhf-cross
  gcc-mips-linux-gnu libc6-dev-mips-cross
  gcc-mipsel-linux-gnu libc6-dev-mipsel-cross
  gcc-powerpc-linux-gnu libc6-dev-powerpc-cross
  # The 32-bit Linux build of our tools and their tests (preset linux32), run under user-mode
  # qemu: the i686 C++ cross compiler, qemu-i386-static, and zlib for i386 from lib32z1-dev,
  # an amd64 package (/usr/lib32). No i386 package is needed, so Wine's 32-bit ones stay out.
  g++-i686-linux-gnu qemu-user-static lib32z1-dev
  # OMF objects for pcf's OMF tests (nasm -f obj)
  nasm
  # Other real libraries for sigscan --rank's end-to-end tables: musl's C library, OpenSSL's
  # libcrypto, and Rust's standard library (rlibs) with the compiler that links a program of it
  musl-dev libssl-dev rustc
  # and the C++ libraries (libstdc++.a) of the six cross machines beside the host's
  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-mips-linux-gnu g++-mipsel-linux-gnu g++-powerpc-linux-gnu
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  # wine32 must never come in: it makes /usr/bin/wine pick a loader that cannot run 32-bit code here.
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if dpkg-query -W -f='${Status}' wine32 2>/dev/null | grep -q 'install ok installed'; then
  echo "setup: wine32 is installed; remove it (apt-get remove wine32), it breaks the 64-bit Wine test bed" >&2
  exit 1
fi

if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf-\?8$'; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO sed -i 's/^# *\(zh_CN.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen || echo 'zh_CN.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi
echo "setup: ready"
