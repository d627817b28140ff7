#!/usr/bin/env bash
# The reconstruction benchmark end to end: a 256^3 volume of 1 mm from 360 float projections of
# 512^2 pixels of 0.8 mm (full circle, SID 1000, SDD 1536) stored as a data file, reconstructed
# with "kestrion run Reconstruction" (least squares, FDK, normalisation on) in subset mode
# ("subsetSize" 100) and in whole-set mode ("subsetSize" 0). Prints the wall time, the peak
# memory and the solver's phases of each run. Needs the release build (scripts/bench makes it).
#
#   bench/fdk-reconstruction.sh [WORK_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/release/bin
work=${1:-${TMPDIR:-/tmp}/kestrion-fdk-bench}
mkdir -p "$work"
if [ ! -s "$work/projections.kdat" ]; then
  echo "writing $work/projections.kdat"
  "$bin/fdk_bench_data" "$work/projections.kdat"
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
echo "input: $input_mb MiB; volume: 64 MiB"
# Reading alone, for the phase split.
/usr/bin/time -o "$work/read.time" -f "read (kestrion info): wall %e s, max RSS %M KiB" "$bin/kestrion" info --input "$work/projections.kdat" > /dev/null 2>&1
cat "$work/read.time"
for subsets in 100 0; do
  log="$work/run-$subsets.log"
  /usr/bin/time -v "$bin/kestrion" --log-level 1 run Reconstruction --input "$work/projections.kdat" --config "$work/volume.xml" \
    --set problem=LeastSquaresProblem --set solver=FDK --set subsetSize=$subsets --output "$work/volume-$subsets.kdat" > /dev/null 2> "$log"
  wall=$(grep "Elapsed (wall clock)" "$log" | awk '{print $NF}')
  rss=$(grep "Maximum resident set size" "$log" | awk '{print $NF}')
  echo "subsetSize $subsets: wall $wall, max RSS $((rss / 1024)) MiB"
  grep -h "Phases (s)\|phase" "$log" | sed 's/^/  /' || true
done
