#!/usr/bin/env bash
# The register's parts in layers, each including only the parts below it. Lists the include edges between
# the folders under register/ (from the #include lines of the non-test files; register/main.cpp counts as
# "main") and fails, naming the edge and the file, on an edge that runs up, on a circle among the parts of
# one layer, and on a folder that has no place in the layers. register/testing (test support) is left out.
#
#   bash scripts/check-layers.sh           the edges, then the verdict
#   bash scripts/check-layers.sh --quiet   the verdict only
set -euo pipefail
cd "$(dirname "$0")/.."

# The layers, bottom first; the parts of one line may include each other as long as no circle closes.
layers='
state
request pricing lookup
tse
receipt
voucher
documents
booking
dsfexport
closing
backoffice
sales
startup
main help
'

quiet=0
[[ "${1:-}" == "--quiet" ]] && quiet=1

# One line per include between two folders: "from to file:line".
edges=$(
  find register -type f \( -name '*.cpp' -o -name '*.h' \) ! -name '*_test.cpp' ! -name '*_test.h' \
      ! -path 'register/testing/*' | LC_ALL=C sort |
  while IFS= read -r file; do
    rel=${file#register/}
    if [[ "$rel" == */* ]]; then from=${rel%%/*}; else from=${rel%.*}; fi
    { grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"register/' "$file" || true; } |
      sed -E 's|^([0-9]+):.*"register/([^/"]+)(/[^"]*)?".*|\2 \1|' |
      while read -r to line; do
        [[ "$to" == *.* ]] && to=${to%.*}
        [[ "$to" != "$from" ]] && echo "$from $to $file:$line"
      done
  done
)

printf '%s\n' "$edges" | awk -v layers="$layers" -v quiet="$quiet" '
  BEGIN {
    n = split(layers, rows, "\n")
    level = 0
    for (i = 1; i <= n; i++) {
      if (rows[i] ~ /^[[:space:]]*$/) continue
      level++
      m = split(rows[i], parts, " ")
      for (j = 1; j <= m; j++) layer[parts[j]] = level
    }
    bad = 0
  }
  NF == 3 {
    from = $1; to = $2; at = $3
    key = from " -> " to
    if (!(key in count)) { order[++edges] = key; first[key] = at }
    count[key]++
    for (p = 1; p <= 2; p++) {
      part = (p == 1) ? from : to
      if (!(part in layer) && !(part in unplaced)) { unplaced[part] = at }
    }
    if ((from in layer) && (to in layer) && layer[to] == layer[from]) {
      if (!((from, to) in same)) { same[from, to] = at; out[from] = out[from] " " to }
    }
  }
  # Depth-first search from `v` over the edges inside one layer; a grey node reached again closes a circle.
  function visit(v, path,    list, k, w, c) {
    colour[v] = 1
    c = split(out[v], list, " ")
    for (k = 1; k <= c; k++) {
      w = list[k]
      if (colour[w] == 1) {
        circle = circle "CIRCLE: " path " -> " w " (" same[v, w] ")\n"
      } else if (colour[w] == 0) {
        visit(w, path " -> " w)
      }
    }
    colour[v] = 2
  }
  END {
    if (!quiet) {
      print "Include edges between the register folders (files including, first file):"
      for (i = 1; i <= edges; i++) {
        key = order[i]
        split(key, ends, " -> ")
        mark = ""
        if ((ends[1] in layer) && (ends[2] in layer) && layer[ends[2]] > layer[ends[1]]) mark = "  UP"
        printf "  %-26s %3d  %s%s\n", key, count[key], first[key], mark
      }
    }
    for (part in unplaced) {
      printf "NO LAYER: register/%s has no place in scripts/check-layers.sh (%s)\n", part, unplaced[part]
      bad = 1
    }
    for (i = 1; i <= edges; i++) {
      key = order[i]
      split(key, ends, " -> ")
      if ((ends[1] in layer) && (ends[2] in layer) && layer[ends[2]] > layer[ends[1]]) {
        printf "UPWARD: %s (%s includes a part above it)\n", key, first[key]
        bad = 1
      }
    }
    circle = ""
    for (v in out) if (colour[v] == 0) visit(v, v)
    if (circle != "") { printf "%s", circle; bad = 1 }
    if (bad) { print "check-layers: FAILED"; exit 1 }
    print "check-layers: every include runs down"
  }
'
