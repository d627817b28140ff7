#!/usr/bin/env bash
# The reconstruction benchmark end to end: a volume of SIZE^3 voxels spanning 256 mm (1 mm at the
# default 256, 0.5 mm at 512) from 360 float projections of 2 SIZE x 2 SIZE pixels of 204.8 / SIZE mm
# (512^2 of 0.8 mm, or 1024^2 of 0.4 mm; full circle, SID 1000, SDD 1536) stored as a data file and
# as an NRRD stack with its camera file, reconstructed with "kestrion run Reconstruction" (least
# squares, FDK, normalisation on) in subset mode ("subsetSize" 100) and in whole-set mode
# ("subsetSize" 0). Prints the time to read either file, then per run the wall time and peak
# memory beside the target (the projections plus two volumes), split into start-up (loading the
# plug-ins), reading, the solve's phases (with the peak memory after each) and the rest (writing
# the volume, tearing down), and beside the wall time the RMSE of the central cylinder (radius a
# quarter of the width, half the height) against the phantom the projections were computed from
# (fdk_bench_data --reference). Last, for the subset mode's volume, a double-precision FDK on the CPU
# of the slices within 2 mm of the mid-plane (fdk_bench_data --check): its RMSE there, plain and
# normalised as the solver normalises, beside the volume's and their difference, which separates the
# sampling's own error (360 views of 2 SIZE columns) from the GPU path's. Needs the release build
# (scripts/bench makes it).
#
#   bench/fdk-reconstruction.sh [WORK_DIR] [RUNS] [SIZE]
# With RUNS > 1 (default 1) each mode runs that many times and every run is printed. SIZE is 256
# (default) or 512; the 512^3 problem's files go to WORK_DIR/512, its projections take 1.5 GB there
# (twice: data file and NRRD), and a run up to 4.2 GB of memory (whole set): run one at a time on
# a shared machine. A volume that large is normalised in slabs after the data's passes (the log's
# "normalised in" line), so that no second volume of sums is held beside it. FORMAT=nrrd
# reconstructs from the NRRD stack instead of the data file.
# KESTRION_BIN names another build's bin directory (a copy of an earlier build, say), so that two
# builds can be run in turn under the same load. kestrion puts its heap on transparent huge pages
# by itself; an empty GLIBC_TUNABLES in the environment runs it without them, for comparison.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${KESTRION_BIN:-$root/build/release/bin}
work=${1:-${TMPDIR:-/tmp}/kestrion-fdk-bench}
runs=${2:-1}
size=${3:-256}
format=${FORMAT:-kdat}
case "$size" in
  256) pixels=512 pixel=0.8 spacing=1 ;;
  512) pixels=1024 pixel=0.4 spacing=0.5 ;;
  *) echo "SIZE must be 256 or 512" >&2; exit 2 ;;
esac
case "$format" in
  kdat | nrrd) ;;
  *) echo "FORMAT must be kdat or nrrd" >&2; exit 2 ;;
esac
# Each size has its own files: the 256^3 problem's stay where earlier runs wrote them.
[ "$size" = 256 ] || work="$work/$size"
mkdir -p "$work"
if [ ! -s "$work/projections.kdat" ]; then
  echo "writing $work/projections.kdat"
  "$bin/fdk_bench_data" "$work/projections.kdat" 360 "$pixels" "$pixels" "$pixel" 1000 1536
fi
if [ ! -s "$work/projections.nrrd" ] || [ ! -s "$work/projections.P_CV.txt" ]; then
  echo "writing $work/projections.nrrd"
  "$bin/kestrion" save --input "$work/projections.kdat" --output "$work/projections.nrrd" > /dev/null 2>&1
fi
if [ ! -s "$work/reference.kdat" ]; then
  echo "writing $work/reference.kdat"
  "$bin/fdk_bench_data" --reference "$work/reference.kdat" "$size"
fi
cat > "$work/volume.xml" <<XML
<propertyfile version="1.1">
  <property name="">
    <property name="VolumeDescriptor">
      <param name="width" value="$size"/>
      <param name="height" value="$size"/>
      <param name="slices" value="$size"/>
      <param name="spacing" value="$spacing $spacing $spacing"/>
    </property>
  </property>
</propertyfile>
XML
input_mb=$(( $(stat -c %s "$work/projections.kdat") / 1048576 ))
volume_mb=$(( size * size * size * 4 / 1048576 ))
echo "input: $input_mb MiB; volume: $volume_mb MiB; memory target: the projections plus two volumes, $(( input_mb + 2 * volume_mb )) MiB"

seconds() { /usr/bin/time -f "%e %M" -o "$work/t" "$@" > /dev/null 2>&1; cat "$work/t"; }
read -r startup startup_kib <<< "$(seconds "$bin/kestrion" plugins)"
for file in kdat nrrd; do
  read -r t kib <<< "$(seconds "$bin/kestrion" info --input "$work/projections.$file")"
  eval "info_$file=$t"
  echo "reading projections.$file (kestrion info less start-up $startup s): $(awk -v a="$t" -v b="$startup" 'BEGIN { printf "%.2f", a - b }') s, max RSS $((kib / 1024)) MiB"
done
info=$([ "$format" = nrrd ] && echo "$info_nrrd" || echo "$info_kdat")
for subsets in 100 0; do
  for run in $(seq "$runs"); do
    log="$work/run-$subsets-$run.log"
    /usr/bin/time -v "$bin/kestrion" --log-level 1 run Reconstruction --input "$work/projections.$format" --config "$work/volume.xml" \
      --set problem=LeastSquaresProblem --set solver=FDK --set subsetSize=$subsets --output "$work/volume-$subsets.kdat" > /dev/null 2> "$log"
    wall=$(grep "Elapsed (wall clock)" "$log" | awk '{print $NF}' | awk -F: '{ s = 0; for (i = 1; i <= NF; ++i) s = 60 * s + $i; print s }')
    rss=$(grep "Maximum resident set size" "$log" | awk '{print $NF}')
    solve=$(grep -ho "Solve: [0-9.]*" "$log" | awk '{print $2}')
    rest=$(awk -v w="$wall" -v s="$solve" -v i="$info" 'BEGIN { printf "%.2f", w - s - i }')
    central=$("$bin/kestrion" compare --input "$work/volume-$subsets.kdat" "$work/reference.kdat" --region cylinder 2> /dev/null | awk '/^RMSE:/ { print $2 }')
    # The solve's own peak: the largest of the peaks after its phases (the writing downloads the
    # volume beside its GPU copy, after the solve).
    solve_peak=$(grep -ho "peak memory (MiB) after each: [0-9, ]*" "$log" | tr -c '0-9\n' ' ' | awk '{ m = 0; for (i = 1; i <= NF; ++i) if ($i > m) m = $i; print m }')
    echo "$size^3 from $format, subsetSize $subsets run $run: wall $wall s, central RMSE $central, max RSS $((rss / 1024)) MiB (solve ${solve_peak:-?} MiB); solve $solve s; writing and the rest $rest s"
    grep -h "Phases (s)" "$log" | sed 's/^.*Phases/  phases/' || true
    grep -h "Normalised in" "$log" | sed 's/^.*Normalised/  normalised/' || true
  done
done
"$bin/fdk_bench_data" --check "$work/volume-100.kdat" 360 "$pixels" "$pixel" 1000 1536
