#!/usr/bin/env bash
# The demo: builds if needed, writes a synthetic dynamic kidney study, runs the
# time-density curves and the GFR algorithms on it through kelhost, and prints
# the computed GFR beside the one the study was generated with.
#
#   bash scripts/demo.sh [OUTPUT-FOLDER]     (default: out/demo)
#
# Environment: KEL_BUILD_DIR (default: build), kel_synth_study options in
# KEL_SYNTH_OPTIONS (default "--size 160,160,48": a kidney of some 20,000 voxels,
# large enough for GFRPlot's built-in constants to give a positive curve).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KEL_BUILD_DIR:-build}
out=${1:-out/demo}

fail() {
    echo "demo: $*" >&2
    exit 1
}

command -v jq >/dev/null || fail "jq is missing: run scripts/install-deps.sh"

echo "== build ($build)"
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || fail "configure failed"
fi
cmake --build "$build" >/dev/null || fail "build failed (run: cmake --build $build)"
kelhost=$build/bin/kelhost
synth=$build/bin/kel_synth_study
if [ ! -x "$kelhost" ] || [ ! -x "$synth" ]; then fail "the build has no $kelhost or $synth"; fi

echo "== synthetic study ($out)"
# shellcheck disable=SC2086 # the options are meant to split
"$synth" "$out" ${KEL_SYNTH_OPTIONS:---size 160,160,48} || fail "kel_synth_study failed"
truth=$out/truth.json
manifest=$out/manifest.csv

answer() { jq -r ".answers.$1 | if type == \"array\" then map(tostring) | join(\",\") else tostring end" "$truth"; }
pingsao=$(answer PingSaoNum)
interval=$(answer Interval)
pixel=$(answer PixelSize)
t1=$(answer T1)
t2=$(answer T2)
hct=$(answer HCT)
timing=(--answer "PingSaoNum=$pingsao" --answer "Interval=$interval")

# Runs one algorithm with --json; the document goes to $out/NAME.json.
run() {
    local name=$1 file=$out/$1.json
    shift
    if ! "$kelhost" run "$name" "$@" --out "$out" --json >"$file" 2>"$out/$name.err"; then
        cat "$out/$name.err" >&2
        [ -s "$file" ] && jq -c '.errors' "$file" >&2
        fail "kelhost run $name failed"
    fi
    [ ! -s "$out/$name.err" ] || cat "$out/$name.err" >&2  # warnings of a run that worked
}
# The value of result NAME of a run, arrays as one comma-separated line.
value() {
    jq -r --arg n "$2" '.results[] | select(.name == $n) | .value | if type == "array" then map(tostring) | join(",") else tostring end' \
        "$out/$1.json"
}

echo "== time points and time-density curves"
run TimePointArr --sset "$manifest" "${timing[@]}"
value TimePointArr Ret >"$out/times.txt"
run AvgTDCalculator --sset "$manifest" --cube "$out/vessel.nii"
value AvgTDCalculator TDC >"$out/blood.txt"
run TDCalculator --sset "$manifest" --cube "$out/kidney.nii"
value TDCalculator TDC >"$out/kidney.txt"

echo "== GFR"
gfr_answers=("${timing[@]}" --answer "PixelSize=$pixel" --answer "T1=$t1" --answer "T2=$t2" --answer "HCT=$hct")
run GFRCalculator --sset "$manifest" --array "@$out/blood.txt" --array "@$out/kidney.txt" "${gfr_answers[@]}"
run RegGFRCalculator --sset "$manifest" --array "@$out/blood.txt" --array "@$out/kidney.txt" "${gfr_answers[@]}"
run GFRPlot --sset "$manifest" --cube "$out/kidney.nii" --cube "$out/cortex.nii" "${timing[@]}"
true_gfr=$(jq -r '.gfr' "$truth")
two_point=$(value GFRCalculator GFR)
vol=$(value GFRCalculator Vol)
regression=$(value RegGFRCalculator GFR)
if [ -z "$two_point" ] || [ -z "$regression" ]; then fail "a GFR run gave no GFR"; fi

echo
echo "Synthetic study: $(jq -r '"\(.series) series of \(.size | map(tostring) | join("x")) voxels, spacing \(.spacing | map(tostring) | join(" x ")) mm, \(.kidney_voxels) kidney voxels (\(.cortex_voxels) cortex), \(.vessel_voxels) vessel voxels"' "$truth")"
echo "Answers: PingSaoNum=$pingsao Interval=$interval PixelSize=$pixel T1=$t1 T2=$t2 HCT=$hct"
echo
value GFRPlot GARR >"$out/gfr_curve.txt"
awk -F, -v t1="$t1" -v t2="$t2" '
    FNR == 1 { f++ }
    { for (i = 1; i <= NF; i++) v[f, i] = $i; if (NF > n) n = NF }
    END {
        printf "%6s %8s %12s %14s %12s\n", "sample", "time s", "blood mean", "kidney sum", "GFR curve"
        for (i = 1; i <= n; i++)
            printf "%6d %8s %12.3f %14.1f %12.4f%s\n", i - 1, v[1, i], v[2, i], v[3, i], v[4, i],
                (i - 1 >= t1 && i - 1 <= t2) ? "  *" : ""
    }' "$out/times.txt" "$out/blood.txt" "$out/kidney.txt" "$out/gfr_curve.txt"
echo "(* the regression window T1..T2; the GFR curve is GFRPlot's, with its built-in constants, not this study's voxel size)"
echo
echo "GFR in mL/min, Vol in mm^3:"
echo "true GFR: $true_gfr"
echo "GFRCalculator GFR: $two_point"
echo "GFRCalculator Vol: $vol"
echo "RegGFRCalculator GFR: $regression"
awk -v t="$true_gfr" -v a="$two_point" -v b="$regression" 'BEGIN {
    printf "deviation from the true GFR: two-point %+.3f %%, regression %+.3f %%\n", 100 * (a - t) / t, 100 * (b - t) / t
    d = (b - t) / t; if (d < 0) d = -d
    exit d > 0.02 }' || fail "the regression GFR is more than 2 % off the true GFR"
