# Sourced by the air benchmarks (from the project's root): the build they take their tools from,
# KORVO_BUILD, else build/release when it has korvo-split, else build/default; sets `build`,
# `split` and `impair`, and ends the benchmark with one line when either tool is missing.
build=${KORVO_BUILD:-}
if [ -z "$build" ]; then
    build=build/release
    [ -x "$build/apps/korvo-split/korvo-split" ] || build=build/default
fi
split=$build/apps/korvo-split/korvo-split
impair=$build/bench/rf/air_impair
for tool in "$split" "$impair"; do
    [ -x "$tool" ] || {
        echo "$(basename "$0" .sh): build $tool first (cmake --build --preset default --target korvo-split air_impair)" >&2
        exit 1
    }
done
