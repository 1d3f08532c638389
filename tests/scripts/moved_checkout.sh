#!/usr/bin/env bash
# A copy of a checkout that brought its build/ from the original place must
# configure: zo-dev notices the build directory was made for another source
# tree and makes it afresh, while a build directory made for this tree is
# kept as it is.
#   tests/scripts/moved_checkout.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd -P)
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

fail() { echo "moved_checkout: $*" >&2; exit 1; }

# The checkout's files, without its build trees, its history or its clients'
# installed packages.
mkdir "$work/first"
tar -C "$source_dir" --exclude='./build*' --exclude=./.git --exclude=node_modules -cf - . |
  tar -C "$work/first" -xf -

"$work/first/zo-dev" configure 2>"$work/first.err" || fail "the original checkout did not configure: $(cat "$work/first.err")"
grep -q "^CMAKE_HOME_DIRECTORY:INTERNAL=$work/first\$" "$work/first/build/CMakeCache.txt" ||
  fail "build/ of the original checkout does not name it"
touch "$work/first/build/kept"

# Configuring the same tree again keeps its build directory.
"$work/first/zo-dev" configure 2>"$work/again.err" || fail "configuring again failed: $(cat "$work/again.err")"
[ -e "$work/first/build/kept" ] || fail "build/ made for this tree was made afresh"
[ ! -s "$work/again.err" ] || fail "configuring again said: $(cat "$work/again.err")"

# The copy brings the original's build/ along.
cp -a "$work/first" "$work/moved"
"$work/moved/zo-dev" configure 2>"$work/moved.err" || fail "the moved checkout did not configure: $(cat "$work/moved.err")"
grep -q "^CMAKE_HOME_DIRECTORY:INTERNAL=$work/moved\$" "$work/moved/build/CMakeCache.txt" ||
  fail "build/ of the moved checkout still names another tree"
[ ! -e "$work/moved/build/kept" ] || fail "the moved checkout's build/ was not made afresh"
grep -q "configuring it afresh" "$work/moved.err" || fail "zo-dev did not say why it configured afresh"
# The original is untouched.
[ -e "$work/first/build/kept" ] || fail "the original checkout's build/ changed"
echo "moved_checkout: ok"
