#!/usr/bin/env bash
# The reconstruction benchmark end to end: a 256^3 volume of 1 mm from 360 float projections of
# 512^2 pixels of 0.8 mm (full circle, SID 1000, SDD 1536) stored as a data file, reconstructed
# with "kestrion run Reconstruction" (least squares, FDK, normalisation on) in subset mode
# ("subsetSize" 100) and in whole-set mode ("subsetSize" 0). Prints, per run, the wall time and
# peak memory, split into start-up (loading the plug-ins), reading, the solve's phases (with the
# peak memory after each) and the rest (writing the volume, tearing down), and beside the wall time
# the RMSE of the central cylinder (radius a quarter of the width, half the height) against the
# phantom the projections were computed from (fdk_bench_data --reference). Needs the release
# build (scripts/bench makes it).
#
#   bench/fdk-reconstruction.sh [WORK_DIR] [RUNS]
# With RUNS > 1 (default 1) each mode runs that many times and every run is printed.
# KESTRION_BIN names another build's bin directory (a copy of an earlier build, say), so that two
# builds can be run in turn under the same load. kestrion puts its heap on transparent huge pages
# by itself; an empty GLIBC_TUNABLES in the environment runs it without them, for comparison.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${KESTRION_BIN:-$root/build/release/bin}
work=${1:-${TMPDIR:-/tmp}/kestrion-fdk-bench}
runs=${2:-1}
mkdir -p "$work"
if [ ! -s "$work/projections.kdat" ]; then
  echo "writing $work/projections.kdat"
  "$bin/fdk_bench_data" "$work/projections.kdat"
fi
if [ ! -s "$work/reference.kdat" ]; then
  echo "writing $work/reference.kdat"
  "$bin/fdk_bench_data" --reference "$work/reference.kdat" 256
fi
cat > "$work/volume.xml" <<'XML'
<propertyfile version="1.1">
  <property name="">
    <property name="VolumeDescriptor">
      <param name="width" value="256"/>
      <param name="height" value="256"/>
      <param name="slices" value="256"/>
      <param name="spacing" value="1 1 1"/>
    </property>
  </property>
</propertyfile>
XML
input_mb=$(( $(stat -c %s "$work/projections.kdat") / 1048576 ))
echo "input: $input_mb MiB; volume: 64 MiB; memory target 3 x (input + volume) = $(( 3 * (input_mb + 64) )) MiB"

seconds() { /usr/bin/time -f "%e %M" -o "$work/t" "$@" > /dev/null 2>&1; cat "$work/t"; }
read -r startup startup_kib <<< "$(seconds "$bin/kestrion" plugins)"
read -r info info_kib <<< "$(seconds "$bin/kestrion" info --input "$work/projections.kdat")"
read_s=$(awk -v a="$info" -v b="$startup" 'BEGIN { printf "%.2f", a - b }')
echo "start-up (kestrion plugins): $startup s; reading (kestrion info less start-up): $read_s s, max RSS $((info_kib / 1024)) MiB"
for subsets in 100 0; do
  for run in $(seq "$runs"); do
    log="$work/run-$subsets-$run.log"
    /usr/bin/time -v "$bin/kestrion" --log-level 1 run Reconstruction --input "$work/projections.kdat" --config "$work/volume.xml" \
      --set problem=LeastSquaresProblem --set solver=FDK --set subsetSize=$subsets --output "$work/volume-$subsets.kdat" > /dev/null 2> "$log"
    wall=$(grep "Elapsed (wall clock)" "$log" | awk '{print $NF}' | awk -F: '{ s = 0; for (i = 1; i <= NF; ++i) s = 60 * s + $i; print s }')
    rss=$(grep "Maximum resident set size" "$log" | awk '{print $NF}')
    solve=$(grep -ho "Solve: [0-9.]*" "$log" | awk '{print $2}')
    rest=$(awk -v w="$wall" -v s="$solve" -v i="$info" 'BEGIN { printf "%.2f", w - s - i }')
    central=$("$bin/kestrion" compare --input "$work/volume-$subsets.kdat" "$work/reference.kdat" --region cylinder | awk '/^RMSE:/ { print $2 }')
    echo "subsetSize $subsets run $run: wall $wall s, central RMSE $central, max RSS $((rss / 1024)) MiB; solve $solve s; writing and the rest $rest s"
    grep -h "Phases (s)" "$log" | sed 's/^.*Phases/  phases/' || true
  done
done
