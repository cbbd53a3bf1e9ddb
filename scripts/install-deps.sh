#!/usr/bin/env bash
# Installs the Debian packages the library builds and tests with; does nothing when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config gettext
  libopencv-dev libcrypto++-dev libxerces-c-dev libpugixml-dev
  libspdlog-dev libfmt-dev libboost-locale-dev
  libtiff-dev libtiff-tools libimage-exiftool-perl gdal-bin libsnappy-dev libflatbuffers-dev flatbuffers-compiler
  libeigen3-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev locales python3 clang clang-format
  python3-clang-14 libx11-dev
)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The translation tests render messages in German; the locale must exist on the machine.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  "${sudo_cmd[@]}" sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/; s/^# *\(en_US.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  "${sudo_cmd[@]}" locale-gen
fi
