#!/usr/bin/env bash
# Two nodes in network namespaces, an origin and a resolver; prints what each
# request of a changing page cost on the link, then tears it all down. Root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" >/dev/null
cmake --build "$root/build" --target relay_demo >/dev/null
cd "$(mktemp -d)"
exec "$root/build/tests/relay/relay_demo"
