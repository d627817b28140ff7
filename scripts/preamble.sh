# Shared start of the scripts: the repository as working folder, missing Debian packages installed,
# and a compiler cache that a fresh clone of the repository reuses.
# Sourced (not run) by scripts/demo, scripts/test, scripts/bench and scripts/fuzz.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/deps.sh
export CCACHE_BASEDIR="$PWD"
# Debug info records the build folder; leaving it out of the hash lets a fresh clone reuse the cache.
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
