#!/usr/bin/env bash
# What an empty GL shader cache costs a reconstruction: the FDK run of bench/fdk-reconstruction.sh
# (256^3 volume of 1 mm from 360 float projections of 512^2 pixels of 0.8 mm, whole set) in ROUNDS
# rounds (default 2) of one run with MESA_SHADER_CACHE_DIR set to a new empty folder and one with
# the cache that run filled, cold and warm runs taking turns so that a change of the machine's load
# falls on both. Prints the wall time, the processor time (user and system, which a loaded machine
# disturbs less) and the solver's phases of each run, the ratios of the cold runs' medians to the
# warm runs' (wall and processor time), and per
# program (the first comment line of its source and a fingerprint of its text, so that variants of
# one source show apart) how often it was built, its compile-and-link time and the time of its
# first dispatch, cold and warm, from the debug lines "Built program" and "First dispatch of
# program" of kestrion's log. The driver may make a program's machine code only at its first
# dispatch (llvmpipe does): that time then holds the compile, the link time the rest. Needs the
# release build (scripts/bench makes it).
#
#   [ROUNDS=2] bench/shader-cold-start.sh [WORK_DIR] [SUBSET_SIZE]
# SUBSET_SIZE (default 0, the whole set) is the solver's "subsetSize". KESTRION_BIN names another
# build's bin directory; PROJECTIONS another projection set (a data file or NRRD stack) to use.
# SOLVER=SART runs one SART iteration instead of the FDK, in the solver's own subsets unless
# SUBSET_SIZE names them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${KESTRION_BIN:-$root/build/release/bin}
work=${1:-${TMPDIR:-/tmp}/kestrion-fdk-bench}
solver=${SOLVER:-FDK}
case "$solver" in
  FDK) settings=(--set subsetSize="${2:-0}") ;;
  SART) settings=(--set maxIterations=1 ${2:+--set subsetSize="$2"}) ;;
  *) echo "SOLVER must be FDK or SART" >&2; exit 2 ;;
esac
mkdir -p "$work"
input=${PROJECTIONS:-$work/projections.kdat}
if [ ! -s "$input" ]; then
  echo "writing $input"
  "$bin/fdk_bench_data" "$input"
fi
size=${VOLUME_SIZE:-256}
spacing=$(awk -v n="$size" 'BEGIN { printf "%g", 256 / n }')
rounds=${ROUNDS:-2}
caches=$(mktemp -d "$work/shader-caches.XXXXXX")
trap 'rm -rf "$caches"' EXIT

coldWalls=()
coldCpus=()
warmWalls=()
warmCpus=()
runs=()
for ((r = 1; r <= rounds; ++r)); do runs+=("cold-$r" "warm-$r"); done
for run in "${runs[@]}"; do
  cache="$caches/${run#*-}"
  mkdir -p "$cache"
  log="$work/shaders-$run.log"
  MESA_SHADER_CACHE_DIR=$cache /usr/bin/time -f "%e %M %U %S" -o "$work/t" "$bin/kestrion" --log-level 1 run Reconstruction --input "$input" \
    --set problem=LeastSquaresProblem --set solver="$solver" "${settings[@]}" \
    --set VolumeDescriptor/width="$size" --set VolumeDescriptor/height="$size" --set VolumeDescriptor/slices="$size" \
    --set VolumeDescriptor/spacing="$spacing $spacing $spacing" --output "$work/volume-shaders.kdat" > /dev/null 2> "$log"
  read -r wall kib user system < "$work/t"
  cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
  if [ "${run%%-*}" = cold ]; then
    coldWalls+=("$wall")
    coldCpus+=("$cpu")
  else
    warmWalls+=("$wall")
    warmCpus+=("$cpu")
  fi
  sed -n 's/.*Built program \([0-9a-f]*\) in \([0-9.]*\) ms: \(.*\)$/\1\t\2\t\3/p' "$log" > "$work/shaders-$run.tsv"
  sed -n 's/.*First dispatch of program \([0-9a-f]*\) in \([0-9.]*\) ms$/\1\t\2/p' "$log" > "$work/dispatches-$run.tsv"
  programs=$(wc -l < "$work/shaders-$run.tsv")
  linking=$(awk -F'\t' '{ s += $2 } END { printf "%.2f", s / 1000 }' "$work/shaders-$run.tsv")
  dispatching=$(awk -F'\t' '{ s += $2 } END { printf "%.2f", s / 1000 }' "$work/dispatches-$run.tsv")
  echo "$run: wall $wall s, processor time $cpu s, max RSS $((kib / 1024)) MiB; $programs programs built in $linking s, first dispatches $dispatching s"
  # The first dispatches' time also counts in the phase that ran them.
  grep -h "Phases (s)" "$log" | sed 's/^.*Phases/  phases/' || true
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
cold=$(median "${coldWalls[@]}")
warm=$(median "${warmWalls[@]}")
coldCpu=$(median "${coldCpus[@]}")
warmCpu=$(median "${warmCpus[@]}")
awk -v c="$cold" -v w="$warm" -v cc="$coldCpu" -v cw="$warmCpu" -v n="$rounds" \
  'BEGIN { printf "first run / warm run, medians of %d: %.2f (%s s / %s s); processor time %.2f (%s s / %s s)\n", n, c / w, c, w, cc / cw, cc, cw }'
echo "per program: builds, link ms cold / warm, first dispatch ms cold / warm (first round), name [fingerprint]"
awk -F'\t' 'FILENAME ~ /shaders-cold/ { cold[$1] += $2; n[$1]++; name[$1] = $3; next }
  FILENAME ~ /shaders-warm/ { warm[$1] += $2; next }
  FILENAME ~ /dispatches-cold/ { dcold[$1] += $2; next }
  { dwarm[$1] += $2 }
  END { for (k in cold) printf "%3d %8.1f %7.1f %9.1f %7.1f  %s [%s]\n", n[k], cold[k], warm[k], dcold[k], dwarm[k], name[k], k }' \
  "$work/shaders-cold-1.tsv" "$work/shaders-warm-1.tsv" "$work/dispatches-cold-1.tsv" "$work/dispatches-warm-1.tsv" | sort -k4 -g -r
