#!/usr/bin/env bash
# The register's parts in layers, each including and linking only the parts below it. Lists the include
# edges between the folders under register/ (from the #include lines of the non-test files; register/main.cpp
# counts as "main") and the link edges between their libraries (the LIBS of each folder's kasse_library),
# and fails, naming the edge and the file, on an edge that runs up, on a circle among the parts of one
# layer, and on a folder that has no place in the layers. register/testing (test support) is left out.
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
includes=$(
  find register -type f \( -name '*.cpp' -o -name '*.h' \) ! -name '*_test.cpp' ! -name '*_test.h' \
      ! -path 'register/testing/*' -print0 | LC_ALL=C sort -z |
    xargs -0 grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"register/' |
    sed -E 's|^register/(([^/:]+)/)?([^/:]+):([0-9]+):.*"register/([^/"]+)(/[^"]*)?".*|\2 \3 \5 register/\1\3:\4|' |
    awk '{
      # register/main.cpp: the folder is the file ("main"); an include of register/X.h names X.
      if (NF == 3) { from = $1; sub(/[.].*/, "", from); to = $2; at = $3 } else { from = $1; to = $3; at = $4 }
      sub(/[.].*/, "", to)
      if (to != from) print from, to, at
    }' || true
)

# One line per register library another register library links (LIBS, not TEST_LIBS): "from to+ file:line"
# with the folders' names ("+" marks a link edge).
links=$(
  for file in register/*/CMakeLists.txt; do
    folder=${file#register/}
    folder=${folder%%/*}
    awk -v folder="$folder" '
      /kasse_library\(/ { inside = 1; at = FNR; text = "" }
      inside { text = text " " $0; if ($0 ~ /\)/) { inside = 0; print folder, at, text } }
    ' "$file"
  done | awk '
    # Each line: folder, line of the call, the call. The library of each folder first, then its LIBS.
    {
      folder[NR] = $1; at[NR] = $2
      call = $0; sub(/^[^ ]+ [^ ]+ /, "", call); sub(/.*kasse_library\(/, "", call); sub(/\).*/, "", call)
      n = split(call, word, /[ \t]+/)
      k = 0
      for (i = 1; i <= n; i++) if (word[i] != "") { k++; w[NR, k] = word[i] }
      count[NR] = k
      of[w[NR, 1]] = $1
    }
    END {
      for (r = 1; r <= NR; r++) {
        libs = 0
        for (i = 2; i <= count[r]; i++) {
          x = w[r, i]
          if (x == "LIBS") { libs = 1; continue }
          if (x == "TEST_LIBS") libs = 0
          if (libs && (x in of) && of[x] != folder[r]) print folder[r], of[x] "+", "register/" folder[r] "/CMakeLists.txt:" at[r]
        }
      }
    }
  '
)
edges=$(printf '%s\n%s\n' "$includes" "$links")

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
    from = $1; to = $2; at = $3; arrow = " -> "; verb = "includes"
    if (to ~ /[+]$/) { sub(/[+]$/, "", to); arrow = " => "; verb = "links" }
    key = from arrow to
    if (!(key in count)) { order[++edges] = key; first[key] = at; efrom[key] = from; eto[key] = to; how[key] = verb }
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
      print "Edges between the register folders (-> includes: files including, first file; => links):"
      for (i = 1; i <= edges; i++) {
        key = order[i]
        ends[1] = efrom[key]; ends[2] = eto[key]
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
      ends[1] = efrom[key]; ends[2] = eto[key]
      if ((ends[1] in layer) && (ends[2] in layer) && layer[ends[2]] > layer[ends[1]]) {
        printf "UPWARD: %s (%s %s a part above it)\n", key, first[key], how[key]
        bad = 1
      }
    }
    circle = ""
    for (v in out) if (colour[v] == 0) visit(v, v)
    if (circle != "") { printf "%s", circle; bad = 1 }
    if (bad) { print "check-layers: FAILED"; exit 1 }
    print "check-layers: every include and link runs down"
  }
'
