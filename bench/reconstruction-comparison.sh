#!/usr/bin/env bash
# The reconstruction figures in one run, every program pinned to the same cores with as many
# threads: per volume size (SIZES, default 256; "256 512" adds the 512^3 problem of
# bench/fdk-reconstruction.sh) FDK of the whole set read from the NRRD stack twice, once with its
# camera file's matrices as written (17 significant digits) and once with them rounded to 6 (as
# "%g" writes them and as scanners' matrix files hold them); at 256^3 beside them the peer
# `plastimatch fdk` on the same projections (PFM frames of the same floats with their matrices);
# then at 256^3 one SART iteration with either matrices, again with one of the cores kept busy by
# another program, the backprojection rate per core
# (bench_projector) and what an empty shader cache costs SART (bench/shader-cold-start.sh).
# Every FDK line gives the wall time, the solve's phases, the peak memory of the solve and of the
# process beside the bound (the projections plus two volumes) and the RMSE of the central
# cylinder against the phantom the projections were computed from ("kestrion compare --region
# cylinder"). The peer's volume comes in Hounsfield-like units: its RMSE is taken after the affine
# map that fits it best to the phantom (fdk_bench_data --from-metaimage), which no scale or offset
# of its own can make worse. Needs the release build (scripts/bench makes it).
#
#   bench/reconstruction-comparison.sh [WORK_DIR] [RUNS] [SIZES] [CORES]
# RUNS (default 1) repeats every FDK, peer and SART run and prints each run and the median wall
# time. CORES (default 0-7) is a taskset list; the thread count (OMP_NUM_THREADS, LP_NUM_THREADS)
# is the number of cores in it. The 512^3 problem's files take 3 GB under WORK_DIR/512 and a run
# up to 4 GB of memory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${KESTRION_BIN:-$root/build/release/bin}
work=${1:-${TMPDIR:-/tmp}/kestrion-fdk-bench}
runs=${2:-1}
sizes=${3:-256}
cores=${4:-0-7}
threads=$(taskset -c "$cores" nproc)
export OMP_NUM_THREADS=$threads LP_NUM_THREADS=$threads
pin() { taskset -c "$cores" "$@"; }
echo "pinned to cores $cores, $threads threads; load average now $(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# Projections (data file, NRRD stack with its 17-digit camera file, the same stack with 6 digits)
# and the phantom's voxels for SIZE^3 in DIR.
prepare() {
  local size=$1 dir=$2 pixels pixel
  case "$size" in
    256) pixels=512 pixel=0.8 ;;
    512) pixels=1024 pixel=0.4 ;;
    *) echo "sizes are 256 or 512" >&2; exit 2 ;;
  esac
  mkdir -p "$dir"
  [ -s "$dir/projections.kdat" ] || pin "$bin/fdk_bench_data" "$dir/projections.kdat" 360 "$pixels" "$pixels" "$pixel" 1000 1536
  if [ ! -s "$dir/projections.nrrd" ] || [ ! -s "$dir/projections.P_CV.txt" ]; then
    "$bin/kestrion" save --input "$dir/projections.kdat" --output "$dir/projections.nrrd" > /dev/null 2>&1
  fi
  [ -s "$dir/reference.kdat" ] || pin "$bin/fdk_bench_data" --reference "$dir/reference.kdat" "$size"
  # The same stack again (a second name of the file) with its matrices rounded.
  ln -f "$dir/projections.nrrd" "$dir/projections6.nrrd"
  awk '{ for (i = 1; i <= NF; ++i) printf "%s%.6g", (i > 1 ? " " : ""), $i; print "" }' "$dir/projections.P_CV.txt" > "$dir/projections6.P_CV.txt"
  cat > "$dir/volume.xml" <<XML
<propertyfile version="1.1">
  <property name="">
    <property name="VolumeDescriptor">
      <param name="width" value="$size"/>
      <param name="height" value="$size"/>
      <param name="slices" value="$size"/>
      <param name="spacing" value="$(awk -v n="$size" 'BEGIN { printf "%g", 256 / n }') $(awk -v n="$size" 'BEGIN { printf "%g", 256 / n }') $(awk -v n="$size" 'BEGIN { printf "%g", 256 / n }')"/>
    </property>
  </property>
</propertyfile>
XML
}

# One reconstruction: LABEL DIR INPUT SOLVER [SETTINGS...]; prints its line, appends its wall time to DIR/walls-LABEL.
reconstruct() {
  local label=$1 dir=$2 input=$3 solver=$4 log
  shift 4
  log="$dir/$label.log"
  pin /usr/bin/time -v "$bin/kestrion" --log-level 1 run Reconstruction --input "$dir/$input" --config "$dir/volume.xml" \
    --set problem=LeastSquaresProblem --set solver="$solver" "$@" --output "$dir/$label.kdat" > /dev/null 2> "$log"
  local wall rss solve peak rmse
  wall=$(grep "Elapsed (wall clock)" "$log" | awk '{print $NF}' | awk -F: '{ s = 0; for (i = 1; i <= NF; ++i) s = 60 * s + $i; print s }')
  rss=$(grep "Maximum resident set size" "$log" | awk '{print $NF}')
  solve=$(grep -ho "Solve: [0-9.]*" "$log" | awk '{print $2}' || true)
  # The solvers that log phases give the peak after each; the process's peak stands for the others.
  peak=$(grep -ho "peak memory (MiB) after each: [0-9, ]*" "$log" | tr -c '0-9\n' ' ' | awk '{ m = 0; for (i = 1; i <= NF; ++i) if ($i > m) m = $i; print m }' || true)
  rmse=$("$bin/kestrion" compare --input "$dir/$label.kdat" "$dir/reference.kdat" --region cylinder 2> /dev/null | awk '/^RMSE:/ { print $2 }')
  echo "$label: wall $wall s, solve ${solve:-?} s, central RMSE $rmse, peak memory: solve ${peak:-?} MiB, process $((rss / 1024)) MiB"
  grep -h "Phases (s)" "$log" | sed 's/^.*Phases/  phases/' || true
  echo "$wall" >> "$dir/walls-$label"
}

# The peer's FDK of DIR's projections: PFM frames (the stack's floats, one file each, rows in the
# stack's order, which the peer reads as its own DRRs write them) and matrix files in its format,
# made from the 17-digit camera file: its 3x4 matrix takes pixel offsets from the image centre and
# a third row scaled to the ratio of the depth over the SDD. Its DRRs of the phantom reconstruct
# alike (central correlation 0.82 against 0.81 from these frames at 128^3): the frames and
# matrices are read as meant.
peer() {
  local dir=$1 size=$2 frames=$3 pixels=$4 sdd=1536 peerDir="$1/peer" log="$1/peer.log"
  if [ ! -s "$peerDir/image_$(printf %04d $((frames - 1))).pfm" ]; then
    mkdir -p "$peerDir"
    # A scale of -1: little-endian floats.
    tail -c $((frames * pixels * pixels * 4)) "$dir/projections.nrrd" |
      split -b $((pixels * pixels * 4)) -d -a 4 --filter="{ printf 'Pf\\n$pixels $pixels\\n-1\\n'; cat; } > \"\$FILE.pfm\"" - "$peerDir/image_"
    awk -v sdd=$sdd -v c=$(awk -v n="$pixels" 'BEGIN { print (n - 1) / 2 }') -v dir="$peerDir" '{
      f = sprintf("%s/image_%04d.txt", dir, NR - 1); n = sqrt($9 * $9 + $10 * $10 + $11 * $11)
      printf "%.17g %.17g\n", c, c > f
      for (r = 0; r < 2; ++r) { for (i = 1; i <= 4; ++i) printf "%s%.17g", (i > 1 ? " " : ""), ($(4 * r + i) - c * $(8 + i)) / sdd > f; print "" > f }
      for (i = 1; i <= 4; ++i) printf "%s%.17g", (i > 1 ? " " : ""), $(8 + i) / sdd > f; print "" > f
      printf "%.17g\n%.17g\n%.17g %.17g %.17g\n", $12 / n, sdd, $9 / n, $10 / n, $11 / n > f; close(f) }' "$dir/projections.P_CV.txt"
  fi
  pin /usr/bin/time -v plastimatch fdk -I "$peerDir" -O "$dir/peer.mha" -r "$size $size $size" -z "256 256 256" > "$log" 2>&1
  local wall rss rmse fit
  wall=$(grep "Elapsed (wall clock)" "$log" | awk '{print $NF}' | awk -F: '{ s = 0; for (i = 1; i <= NF; ++i) s = 60 * s + $i; print s }')
  rss=$(grep "Maximum resident set size" "$log" | awk '{print $NF}')
  fit=$("$bin/fdk_bench_data" --from-metaimage "$dir/peer.mha" "$dir/reference.kdat" "$dir/peer.kdat")
  rmse=$("$bin/kestrion" compare --input "$dir/peer.kdat" "$dir/reference.kdat" --region cylinder 2> /dev/null | awk '/^RMSE:/ { print $2 }')
  echo "plastimatch fdk: wall $wall s, central RMSE $rmse after the $fit, peak memory $((rss / 1024)) MiB"
  echo "  phases (s): $(grep -h "time = " "$log" | grep -v "per image" | tr '\n' ';' | sed 's/;$//; s/;/; /g')"
  echo "$wall" >> "$dir/walls-plastimatch"
}

for size in $sizes; do
  dir=$work
  [ "$size" = 256 ] || dir="$work/$size"
  prepare "$size" "$dir"
  rm -f "$dir"/walls-*
  input_mib=$(( $(stat -c %s "$dir/projections.kdat") / 1048576 ))
  volume_mib=$(( size * size * size * 4 / 1048576 ))
  echo "== $size^3 from 360 frames: projections $input_mib MiB, volume $volume_mib MiB, bound (projections and two volumes) $((input_mib + 2 * volume_mib)) MiB"
  for run in $(seq "$runs"); do
    reconstruct "fdk-$size-17digits" "$dir" projections.nrrd FDK --set subsetSize=0
    reconstruct "fdk-$size-6digits" "$dir" projections6.nrrd FDK --set subsetSize=0
    if [ "$size" = 256 ]; then
      if command -v plastimatch > /dev/null; then
        peer "$dir" "$size" 360 512
      else
        echo "plastimatch fdk: not installed (Debian package plastimatch), skipped"
      fi
    fi
  done
  for label in "fdk-$size-17digits" "fdk-$size-6digits"; do
    m=$(median < "$dir/walls-$label")
    if [ -s "$dir/walls-plastimatch" ]; then
      echo "$label: median wall $m s, $(awk -v a="$m" -v b="$(median < "$dir/walls-plastimatch")" 'BEGIN { printf "%.2f", a / b }') times plastimatch fdk's"
    else
      echo "$label: median wall $m s"
    fi
  done
done

dir=$work
echo "== one SART iteration at 256^3"
for run in $(seq "$runs"); do
  reconstruct sart-256-17digits "$dir" projections.nrrd SART --set maxIterations=1
  reconstruct sart-256-6digits "$dir" projections6.nrrd SART --set maxIterations=1
done
for label in sart-256-17digits sart-256-6digits; do
  echo "$label: median wall $(median < "$dir/walls-$label") s"
done

# Another program busy on one of the cores (a shell loop on the first): the run should lose about
# that core's share, not wait for the thread that shares it in every parallel loop.
busy=${cores%%[-,]*}
echo "== one SART iteration at 256^3 with core $busy kept busy by another program"
for run in $(seq "$runs"); do
  taskset -c "$busy" sh -c 'while :; do :; done' &
  loop=$!
  # A failed run ends the script: the loop goes with it.
  trap 'kill "$loop" 2> /dev/null || true' EXIT
  reconstruct sart-256-6digits-busy "$dir" projections6.nrrd SART --set maxIterations=1
  kill "$loop"
  wait "$loop" 2> /dev/null || true
  trap - EXIT
done
echo "sart-256-6digits-busy: median wall $(median < "$dir/walls-sart-256-6digits-busy") s, $(awk -v a="$(median < "$dir/walls-sart-256-6digits-busy")" -v b="$(median < "$dir/walls-sart-256-6digits")" 'BEGIN { printf "%.2f", a / b }') times the run on idle cores"

echo "== backprojection of the 256^3 problem (bench_projector, median of 3)"
pin "$bin/bench_projector" 3 360 256 512 GpuBackward | awk -v t="$threads" '/G updates/ { printf "%s; %.3f G updates/s per core\n", $0, $4 / t }'

echo "== SART on an empty shader cache against a warm one"
SOLVER=SART pin "$root/bench/shader-cold-start.sh" "$dir" | grep -E "^(cold|warm|first run)"
