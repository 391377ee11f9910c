#!/usr/bin/env bash
# Tests scripts/check-layers on small trees made here, so that the result does not depend on the
# state of the repository: a tree that keeps the rules passes, and each offence planted into a
# copy of it fails with a line naming the file and the line of the include.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check="$here/../../scripts/check-layers"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Writes one file; the remaining arguments are its lines.
put() {
  local file=$1
  shift
  mkdir -p "$(dirname "$file")"
  printf '%s\n' "$@" >"$file"
}

# A clean tree: each folder includes what it may, the Qt side includes Qt.
clean="$tmp/clean"
(
  mkdir "$clean" && cd "$clean" || exit 1
  put engine/base/coding.h '#pragma once' '#include <cstdint>'
  put engine/format/field_types.h '#include "engine/base/coding.h"'
  put engine/file/file_layer.h '#include "engine/base/coding.h"'
  put engine/index/btree.h '#include "engine/format/field_types.h"' '#include "engine/file/file_layer.h"'
  put engine/remote/wire.h '#include "engine/format/field_types.h"'
  put engine/storage/data_table.h '#include "engine/index/btree.h"' '#include "engine/remote/wire.h"'
  put engine/storage/data_cursor.h '#include "data_table.h"'
  put engine/storage/data_cursor.cpp '#include "engine/storage/data_cursor.h"'
  put engine/sql/expression_filter.h '#include "engine/storage/data_cursor.h"'
  put components/table.h '#include "engine/sql/expression_filter.h"' '#include "engine/base/coding.h"'
  put ui/grid.h '#include <QTableView>' '#include "components/table.h"'
  put app/main_window.cpp '#include <QMainWindow>' '#include "ui/grid.h"' \
    '#include "components/table.h"' '#include "engine/base/coding.h"'
  put tools/staff/staff_table.h '#include "components/table.h"'
  put tools/tabula-info.cpp '#include "tools/staff/staff_table.h"' \
    '#include "engine/storage/data_table.h"'
  put bench/bench_main.cpp '#include <sqlite3.h>' '#include "tools/staff/staff_table.h"'
  put tests/test_util/child.h '#include "engine/base/platform.h"'
  put tests/index/memory_page_store.h '#include "engine/index/btree.h"'
  put tests/file/file_layer_test.cpp '#include "engine/file/file_layer.h"' \
    '#include "tests/test_util/child.h"'
  put tests/storage/storage_test_util.h '#include "engine/storage/data_table.h"'
  put tests/storage/data_table_test.cpp '#include "tests/storage/storage_test_util.h"' \
    '#include "tests/index/memory_page_store.h"' '#include "tests/test_util/child.h"'
  put tests/sql/sql_test_util.h '#include "engine/sql/expression_filter.h"'
  put tests/components/table_test.cpp '#include "components/table.h"' \
    '#include "tests/storage/storage_test_util.h"' '#include "tests/sql/sql_test_util.h"'
  put tests/app/startup_test.cpp '#include <QApplication>' '#include "ui/grid.h"'
  put tests/fuzz/filter_fuzz.cpp '#include "engine/sql/expression_filter.h"' \
    '#include "tests/sql/sql_test_util.h"'
)
files=$(cd "$clean" && find . -type f | wc -l)

# (a) The clean tree passes.
output=$(bash "$check" "$clean" 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "clean tree: exit $status, output: $output"
[ "$output" = "check-layers: ok ($files files)" ] || fail "clean tree: output '$output'"

# (b) Offences, one per row: file | line added at its end | what the message must also name.
while IFS='|' read -r file line expect; do
  [ -n "$file" ] || continue
  case_dir="$tmp/case"
  rm -rf "$case_dir" && cp -r "$clean" "$case_dir"
  mkdir -p "$(dirname "$case_dir/$file")"
  printf '%s\n' "$line" >>"$case_dir/$file"
  at=$(wc -l <"$case_dir/$file")
  output=$(bash "$check" "$case_dir" 2>&1)
  status=$?
  [ "$status" -eq 1 ] || fail "$file + $line: exit $status, output: $output"
  case "$output" in
    *"$file:$at: "*"$expect"*) ;;
    *) fail "$file + $line: output does not name $file:$at and '$expect': $output" ;;
  esac
done <<'ROWS'
engine/index/btree.h|#include "engine/storage/data_table.h"|engine/index may not include engine/storage
engine/format/field_types.h|#include "engine/file/file_layer.h"|engine/format may not include engine/file
engine/storage/data_table.h|#include "engine/sql/expression_filter.h"|may not include engine/sql
engine/base/coding.h|#include "tests/test_util/child.h"|engine/base may not include tests/test_util
engine/format/field_types.h|  #  include <QString>|never include Qt
components/table.h|#include <QObject>|never include Qt
app/main_window.cpp|#include "engine/storage/data_table.h"|app may not include engine/storage
ui/grid.h|#include "engine/sql/expression_filter.h"|ui may not include engine/sql
tools/staff/staff_table.h|#include "bench/bench_main.cpp"|tools/staff may not include bench
tests/file/file_layer_test.cpp|#include "tests/storage/storage_test_util.h"|tests/file may not include tests/storage
tests/index/memory_page_store.h|#include "engine/storage/data_table.h"|tests/index may not include engine/storage
components/table.h|#include "engine/maintenance/verify.h"|in no folder of the layer table
ROWS

# Runs `script` on `tree` and expects exit 1 with `pattern` (a glob) in the output.
expect_refusal() {
  local label=$1 script=$2 tree=$3 pattern=$4 output status
  output=$(bash "$script" "$tree" 2>&1)
  status=$?
  # shellcheck disable=SC2053  # the pattern is a glob
  if [ "$status" -ne 1 ]; then
    fail "$label: exit $status, output: $output"
  elif [[ "$output" != $pattern ]]; then
    fail "$label: output does not match '$pattern': $output"
  fi
}

# A file in a folder the table does not know.
rm -rf "$tmp/case" && cp -r "$clean" "$tmp/case"
put "$tmp/case/engine/maintenance/verify.cpp" '#include "engine/storage/data_table.h"'
expect_refusal "unknown folder" "$check" "$tmp/case" \
  "*engine/maintenance/verify.cpp: its folder is not in the layer table*"

# Headers that include one another.
rm -rf "$tmp/case" && cp -r "$clean" "$tmp/case"
echo '#include "engine/storage/data_cursor.h"' >>"$tmp/case/engine/storage/data_table.h"
expect_refusal "header cycle" "$check" "$tmp/case" \
  "*cycle*engine/storage/data_cursor.h -> engine/storage/data_table.h*"

# A layer table with a cycle (engine/base allowed to use engine/sql) is refused.
sed 's|^engine/base$|engine/base        engine/sql|' "$check" >"$tmp/check-layers"
grep -q '^engine/base        engine/sql$' "$tmp/check-layers" || fail "could not plant a cycle into the table"
expect_refusal "table cycle" "$tmp/check-layers" "$clean" "*layer table has folders in a cycle*"

if [ "$failures" -gt 0 ]; then
  echo "check_layers_test: $failures failure(s)"
  exit 1
fi
echo "check_layers_test: ok"
