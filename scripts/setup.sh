#!/usr/bin/env bash
# Installs the Debian packages the project needs (when missing), then
# configures and builds the given CMake presets (default: "default").
#   scripts/setup.sh [PRESET...]
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(cmake ninja-build g++ clang-14 libclang-rt-14-dev pkg-config libssl-dev libgtest-dev libgmock-dev
          libopenobex2-dev socat libcli11-dev nlohmann-json3-dev strace)

presets=("$@")
((${#presets[@]})) || presets=(default)

# The 32-bit ARM presets also need the cross compiler, the emulator and the
# armhf libraries (Debian multiarch); only fetched when such a preset is asked for.
ARM_PACKAGES=(g++-arm-linux-gnueabihf qemu-user libc6-dev:armhf libstdc++6:armhf libssl-dev:armhf
              libgtest-dev:armhf libgmock-dev:armhf libusb-1.0-0-dev:armhf)
# Not libopenobex2-dev:armhf: it cannot be installed beside the native
# libopenobex2-dev, which the phone's OBEX programs (native even for the ARM
# suite) need. The ARM build takes it unpacked into build-armhf/openobex
# instead (see below); without it the ARM build leaves the OBEX client out.
# The handset's build (presets android, arm-android) and the BoringSSL build
# take Debian's copies of the handset's liblog and libcrypto; the android
# presets also bring the tools that check the platform tree's files
# (android/check.sh). Their -dev packages exist for one architecture at a
# time: an ARM build takes the armhf runtime libraries and the native headers.
ANDROID_PACKAGES=(android-liblog-dev android-libboringssl-dev)
ANDROID_CHECK_PACKAGES=(blueprint-tools checkpolicy selinux-utils m4)
ANDROID_ARM_PACKAGES=(android-liblog:armhf android-libboringssl:armhf)
# The emulated ARM board (preset "system": the default build's varn-sim
# booting the arm build's programs): the system emulator and cpio on the
# host; Debian's armhf kernel and busybox-static are not installed but
# unpacked into build-armhf/board (below), as a phone image carries them;
# checkpolicy and m4 build the board's SELinux policy (varn-sim --selinux).
BOARD_PACKAGES=(qemu-system-arm cpio checkpolicy m4)
want_arm=0
want_board=0
for preset in "${presets[@]}"; do
  if [[ $preset == system ]]; then want_board=1; want_arm=1; fi
  if [[ $preset == arm* ]]; then want_arm=1; fi
  if [[ $preset == android || $preset == arm-android || $preset == boringssl ]]; then
    PACKAGES+=("${ANDROID_PACKAGES[@]}")
  fi
  if [[ $preset == android || $preset == arm-android ]]; then PACKAGES+=("${ANDROID_CHECK_PACKAGES[@]}"); fi
  if [[ $preset == arm-android ]]; then PACKAGES+=("${ANDROID_ARM_PACKAGES[@]}"); fi
done
SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
if ((want_arm)); then
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $SUDO dpkg --add-architecture armhf
  fi
  PACKAGES+=("${ARM_PACKAGES[@]}")
fi
((want_board)) && PACKAGES+=("${BOARD_PACKAGES[@]}")

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

arm_obex=build-armhf/openobex
if ((want_arm)) && [[ ! -f $arm_obex/usr/lib/arm-linux-gnueabihf/pkgconfig/openobex.pc ]]; then
  echo "setup: unpacking the armhf openobex into $arm_obex"
  debs=$(mktemp -d)
  chmod 0755 "$debs"
  (cd "$debs" && apt-get download -qq libopenobex2:armhf libopenobex2-dev:armhf 2>/dev/null)
  rm -rf "$arm_obex" && mkdir -p "$arm_obex"
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$arm_obex"; done
  rm -rf "$debs"
  sed -i "s|^prefix=.*|prefix=$PWD/$arm_obex/usr|" "$arm_obex/usr/lib/arm-linux-gnueabihf/pkgconfig/openobex.pc"
fi

# The board's kernel (its virtio, 9p and console modules), busybox for the
# core tools, dash for the shell (busybox's own shell runs its df, not the
# phone's) and a list of the modules in the order the board's init loads them.
board=build-armhf/board
if ((want_board)) && [[ ! -s $board/modules.list || ! -x $board/dash ]]; then
  echo "setup: unpacking Debian's armhf kernel and busybox-static into $board"
  debs=$(mktemp -d)
  chmod 0755 "$debs"
  kernel=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null | awk '/Depends: linux-image-/ { print $2; exit }')
  if [[ -z $kernel ]]; then $SUDO apt-get update -qq; kernel=$(apt-cache depends linux-image-armmp:armhf | awk '/Depends: linux-image-/ { print $2; exit }'); fi
  (cd "$debs" && apt-get download -qq "${kernel%:armhf}:armhf" busybox-static:armhf dash:armhf 2>/dev/null)
  rm -rf "$board" && mkdir -p "$board/unpacked" "$board/modules"
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$board/unpacked"; done
  rm -rf "$debs"
  cp "$board"/unpacked/boot/vmlinuz-* "$board/vmlinuz"
  cp "$board/unpacked/bin/busybox" "$board/busybox"
  cp "$board/unpacked/bin/dash" "$board/dash"
  cp "$board"/unpacked/boot/config-* "$board/config"
  modules=$(echo "$board"/unpacked/lib/modules/*/kernel)
  list=""
  for m in drivers/virtio/virtio_mmio drivers/char/virtio_console fs/netfs/netfs fs/fscache/fscache \
           net/9p/9pnet net/9p/9pnet_virtio fs/9p/9p; do
    cp "$modules/$m.ko" "$board/modules/"
    list+="${m##*/}.ko"$'\n'
  done
  rm -rf "$board/unpacked"
  printf '%s' "$list" >"$board/modules.list"
fi

# One configure and build at a time per preset: CI builds one preset while
# another's suite is starting, and both may need the native build (below);
# two ninjas in one build directory corrupt its logs. Each preset's lock is
# held until its build ends, and released by the kernel if this script dies.
mkdir -p build-locks
configure_and_build() {
  local preset=$1
  shift
  {
    flock 9
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)" "$@"
  } 9>"build-locks/$preset.lock"
}

for preset in "${presets[@]}"; do
  if [[ $preset == system ]]; then
    # The PC's programs from the native build, the phone's from the arm build.
    configure_and_build default
    configure_and_build arm
    continue
  fi
  if [[ $preset == arm || $preset == arm-android || $preset == android ]]; then
    # The ARM and android tests run the simulated phone's programs from the
    # native host build.
    configure_and_build default --target varn_tools
  fi
  configure_and_build "$preset"
done
