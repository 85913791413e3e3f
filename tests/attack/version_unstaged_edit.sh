#!/usr/bin/env bash
# Reproduction: a build after an edit that is not staged must say " modified" in --version.
# Usage: tests/attack/version_unstaged_edit.sh SOURCE_DIR BUILD_DIR
# The edit is a comment appended to a tracked source of brisklot-gui; it is undone on exit.
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
victim=gui/src/host/commands.cpp
[ -z "$(git -C "$src" status --porcelain --untracked-files=no)" ] ||
    { echo "commit or stash first: the tree must start clean" >&2; exit 2; }
trap 'git -C "$src" checkout -- "$victim"' EXIT
cmake --build "$build" --target brisklot-gui >/dev/null
clean=$("$build/gui/brisklot-gui" --version)
echo "clean tree:      $clean"
echo "// unstaged edit" >>"$src/$victim"
cmake --build "$build" --target brisklot-gui >/dev/null
edited=$("$build/gui/brisklot-gui" --version)
echo "unstaged edit:   $edited"
case "$edited" in
*" modified)"*) echo "held"; exit 0 ;;
*) echo "BROKEN: the binary holds an edit its version does not mention"; exit 1 ;;
esac
