#!/usr/bin/env bash
# Installs the pinned Kubernetes schema validator (kubernetes-models, yaml)
# into deploy/kubernetes/node_modules (npm ci, from its package-lock.json) and
# validates the manifests in deploy/kubernetes/. The CTest test
# "kubernetes_manifests" runs the same check and skips until the modules
# exist. Needs Node.js and npm (scripts/install-deps.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "kubernetes-check: $tool not found; install Node.js and npm (scripts/install-deps.sh)" >&2
    exit 1
  fi
done
# No install scripts: the modules are plain JavaScript.
(cd deploy/kubernetes && npm ci --ignore-scripts --no-audit --no-fund)
node deploy/kubernetes/validate.mjs
