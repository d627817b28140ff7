#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when all are present.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libeigen3-dev libpugixml-dev libsodium-dev libfmt-dev zlib1g-dev
  libepoxy-dev libegl-dev libgl-dev libegl-mesa0 libgl1-mesa-dri
  qtbase5-dev
  libdcmtk-dev
  libteem-dev libopencv-imgcodecs-dev libopencv-imgproc-dev libopencv-calib3d-dev
  libzstd-dev python3-dev python3-numpy python3-venv
  libnlopt-dev
  libxrl-dev python3-xraylib
  libsuitesparse-dev
)
# scripts/fuzz builds with clang and libFuzzer.
if [ "${1:-}" = fuzz ]; then
  PACKAGES+=(clang-14 libclang-rt-14-dev libomp-14-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}" >&2
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
