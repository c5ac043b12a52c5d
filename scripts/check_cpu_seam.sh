#!/usr/bin/env bash
# The CPU provider's one seam: outside src/dovra-ep-cpu and its own tests,
# code includes only "dovra-ep-cpu/cpu_ep.hpp" of it.
set -euo pipefail
cd "$(dirname "$0")/.."
found=$(grep -rn --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.cc' \
  -E '#[[:space:]]*include[[:space:]]*[<"]dovra-ep-cpu/' src tests bench examples fuzz 2>/dev/null |
  grep -v -E '^(src|tests)/dovra-ep-cpu/' | grep -v -E '[<"]dovra-ep-cpu/cpu_ep\.hpp[>"]' || true)
if [ -n "$found" ]; then
  echo "$found"
  echo "outside dovra-ep-cpu, include only dovra-ep-cpu/cpu_ep.hpp of the CPU provider"
  exit 1
fi
