#!/usr/bin/env bash
# Builds the ONNX reader, model loader, KV spill-file and metadata reader
# fuzzers with clang and runs each for SECONDS (default 60), several at once.
# Corpora start from the test fixtures and grow under the build folder
# (DOVRA_FUZZ_BUILD_DIR, default build-fuzz at the repository root); crashes
# are written there too.
set -euo pipefail

seconds="${1:-60}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${DOVRA_FUZZ_BUILD_DIR:-$root/build-fuzz}"

if ! command -v clang++ > /dev/null; then
  echo "clang++ is required (apt-get install -y clang)" >&2
  exit 1
fi

cmake -S "$here" -B "$build" -G Ninja -DDOVRA_BUILD_FUZZERS=ON -DCMAKE_CXX_COMPILER=clang++ > /dev/null
ninja -C "$build"

mkdir -p "$build/corpus/decode_model" "$build/corpus/text_format" "$build/corpus/spill_reader" \
  "$build/corpus/json_text" "$build/corpus/yaml_text" "$build/corpus/load_model" "$build/artifacts"
cp "$root"/tests/fixtures/*.onnx "$root"/tests/fixtures/*.p3.pb "$build/corpus/decode_model/"
find "$root/tests/fixtures" \( -name '*.onnx' -o -name '*.p3.pb' \) -exec cp {} "$build/corpus/load_model/" \;
cp "$root"/tests/fixtures/*.textproto "$build/corpus/text_format/"
cp "$root"/tests/fixtures/kv/spill/*.kv "$build/corpus/spill_reader/"
cp "$root"/tests/fixtures/metadata/*.json "$build/corpus/json_text/"
cp "$root"/tests/fixtures/metadata/*.yaml "$build/corpus/yaml_text/"

# Models that state huge sizes or depths in a few bytes; each once crashed or
# exhausted a load. They are replayed whole (the chain is megabytes, beyond
# the fuzzing length) and the small ones join the corpus.
python3 "$root/tests/python/hostile_models.py" "$build/corpus/load_model_regressions"
find "$build/corpus/load_model_regressions" -type f -size -65536c -exec cp {} "$build/corpus/load_model/" \;

# The runs are independent: as many at once as this process may use CPUs
# (each fuzzer is one single-threaded process), reported in a fixed order.
max_jobs="$(nproc)"
names=()
launch() {
  local name="$1"
  shift
  while (( $(jobs -rp | wc -l) >= max_jobs )); do wait -n || true; done
  names+=("$name")
  ( set +e; "$@" > "$build/fuzz_$name.log" 2>&1; echo $? > "$build/fuzz_$name.rc" ) &
}
fuzz() {
  local name="$1"
  shift
  launch "$name" "$build/fuzz_$name" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/${name}-" "$@" "$build/corpus/$name"
}
rm -f "$build"/fuzz_*.rc
fuzz decode_model
fuzz text_format -dict="$here/textproto.dict"
fuzz spill_reader
fuzz json_text -dict="$here/json.dict"
fuzz yaml_text -dict="$here/yaml.dict"
fuzz load_model -timeout=30
# Replayed whole: the chain is megabytes, beyond the fuzzing length.
launch load_model_regressions "$build/fuzz_load_model" -rss_limit_mb=2048 -timeout=60 \
  "$build/corpus/load_model_regressions"/*
wait

status=0
for name in "${names[@]}"; do
  log="$build/fuzz_$name.log"
  echo "== fuzz_$name (log: $log)"
  if [[ "$(cat "$build/fuzz_$name.rc" 2>/dev/null)" == 0 ]]; then
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done|Executed)' "$log" | tail -n 3 || true
  else
    status=1
    tail -n 60 "$log"
  fi
done
exit "$status"
