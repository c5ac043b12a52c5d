#!/usr/bin/env bash
# Installs what a fresh machine lacks to build and test dovra. Safe to rerun:
# it only installs what is missing.
set -euo pipefail

apt_packages=(cmake ninja-build g++ libgtest-dev libfmt-dev ccache clang libyaml-dev)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "[setup] apt-get install ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# A package whose module is named differently is written package:module.
python_packages=(numpy ml_dtypes onnx onnxruntime pytest scikit-build-core pyyaml:yaml)
missing=()
for entry in "${python_packages[@]}"; do
  p="${entry%%:*}"
  module="${entry#*:}"
  module="${module//-/_}"
  python3 -c "import ${module}" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "[setup] pip install ${missing[*]}"
  python3 -m pip install -q "${missing[@]}"
fi
