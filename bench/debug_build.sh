#!/usr/bin/env bash
# A debug build from scratch of two commits at once, each on its own cores (-j3), so that the
# machine's other load weighs on both alike. Prints each build's wall and processor time and the
# ratio of the second to the first. Configuring is not timed.
#
# Usage: bench/debug_build.sh <commit before> [<commit after>, default HEAD]
set -euo pipefail
cd "$(dirname "$0")/.."
before=$(git rev-parse --short "$1")
after=$(git rev-parse --short "${2:-HEAD}")
scratch=$(mktemp -d)
trap 'git worktree remove --force "$scratch/before" 2>/dev/null; git worktree remove --force "$scratch/after" 2>/dev/null; rm -rf "$scratch"' EXIT
for side in before after; do
  git worktree add -q --detach "$scratch/$side" "${!side}"
  (cd "$scratch/$side" && cmake --preset debug >/dev/null)
done
build() {  # side, cores
  (cd "$scratch/$1" && /usr/bin/time -f "%e %U" -o "$scratch/$1.time" taskset -c "$2" cmake --build build/debug -j3 >/dev/null)
}
build before 0-2 & build after 3-5 & wait
read -r before_wall before_user < "$scratch/before.time"
read -r after_wall after_user < "$scratch/after.time"
echo "before $before: ${before_wall} s wall, ${before_user} s user"
echo "after  $after: ${after_wall} s wall, ${after_user} s user"
awk -v bw="$before_wall" -v bu="$before_user" -v aw="$after_wall" -v au="$after_user" \
  'BEGIN { printf "ratio (after / before): %.2f wall, %.2f user\n", aw / bw, au / bu }'
