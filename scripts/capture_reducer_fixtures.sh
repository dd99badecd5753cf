#!/usr/bin/env bash
# Captures the real tool outputs that the command-output reducer tests read, into
# tests/zaz/fixtures/. Each tool runs on a small project written here, in a fixed folder
# under /tmp so the paths in the outputs stay the same between captures. A tool that is
# not installed is skipped and its committed fixtures are kept. MANIFEST records, for each
# fixture, the command and the tool's version.
#   JS_DIR: a folder whose node_modules holds vitest and jest (npm install vitest jest).
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT="$ROOT/tests/zaz/fixtures"
WORK=/tmp/zaz-fixtures
JS_DIR=${JS_DIR:-}
mkdir -p "$OUT"
rm -rf "$WORK" && mkdir -p "$WORK"
MANIFEST="$OUT/MANIFEST"
touch "$MANIFEST"
export LC_ALL=C.UTF-8 TZ=UTC RUST_BACKTRACE=0

# record NAME VERSION DIR COMMAND...: runs COMMAND in DIR, standard error merged, into NAME.
record() {
  local name=$1 version=$2 dir=$3
  shift 3
  (cd "$dir" && "$@") >"$OUT/$name" 2>&1
  grep -v "^$name	" "$MANIFEST" >"$MANIFEST.new" || true
  printf '%s\t%s\t%s\n' "$name" "$version" "$*" >>"$MANIFEST.new"
  sort "$MANIFEST.new" >"$MANIFEST" && rm -f "$MANIFEST.new"
  echo "captured $name"
}
have() { command -v "$1" >/dev/null 2>&1; }

# git: a log of 60 commits and a diff with a long hunk.
if have git; then
  d=$WORK/git && mkdir -p "$d" && cd "$d" && git init -q && git config user.email t@example.com && git config user.name T
  for i in $(seq 1 60); do echo "line $i" >>notes.txt; git add notes.txt; GIT_AUTHOR_DATE="2024-01-01T00:00:$((i % 60))Z" GIT_COMMITTER_DATE="2024-01-01T00:00:$((i % 60))Z" git commit -qm "Note $i: a commit message that is long enough to pass the eighty-character cut of the log"; done
  printf 'a\nb\nc\nd\n' >small.txt; seq 1 20 >keep.txt; printf '\x00\x01' >blob.bin; git add . && git commit -qm base --date=2024-01-02T00:00:00Z
  printf 'a\nB\nc\nd\ne\n' >small.txt; seq 1 150 | sed 's/^/added /' >>keep.txt; printf '\x00\x02' >blob.bin; chmod +x small.txt
  v=$(git --version)
  record git_log_oneline.txt "$v" "$d" git --no-pager log --oneline
  record git_diff.txt "$v" "$d" git --no-pager diff
fi

# go test -json: pass, fail, skip, a panic in TestMain, a build failure.
if have go; then
  d=$WORK/go && mkdir -p "$d"/{okpkg,failpkg,mainpanic,broken} && cd "$d"
  printf 'module example.com/gofix\n\ngo 1.19\n' >go.mod
  cat >okpkg/ok_test.go <<'EOF'
package okpkg

import "testing"

func TestOne(t *testing.T) {}
func TestTwo(t *testing.T) {}
func TestSkipped(t *testing.T) { t.Skip("not on this machine") }
EOF
  cat >failpkg/fail_test.go <<'EOF'
package failpkg

import "testing"

func TestPasses(t *testing.T) {}
func TestAdd(t *testing.T) {
	got := 1 + 1
	if got != 3 {
		t.Errorf("Add(1, 1) = %d, want %d", got, 3)
	}
}
EOF
  cat >mainpanic/main_test.go <<'EOF'
package mainpanic

import "testing"

func TestMain(m *testing.M) { panic("database not reachable") }
func TestNever(t *testing.T) {}
EOF
  cat >broken/broken_test.go <<'EOF'
package broken

import "testing"

func TestBroken(t *testing.T) { undefinedCall() }
EOF
  v=$(go version)
  export GOCACHE=$WORK/gocache GOPATH=$WORK/gopath GOFLAGS=-mod=mod GOTOOLCHAIN=local GOPROXY=off
  record go_test_pass.json "$v" "$d" go test -json ./okpkg
  record go_test_fail.json "$v" "$d" go test -json ./failpkg
  record go_test_mainpanic.json "$v" "$d" go test -json ./mainpanic
  record go_test_build_failure.txt "$v" "$d" go test -json ./broken
  record go_test_all.txt "$v" "$d" go test -json ./...
fi

# pytest: failures, xfail and xpass with -rxX; a collection error.
PY=/usr/bin/python3
if $PY -c 'import pytest' 2>/dev/null; then
  d=$WORK/pytest && mkdir -p "$d/run" "$d/collect" && cd "$d"
  cat >run/test_calc.py <<'EOF'
import pytest

def add(a, b):
    return a + b

def test_add():
    assert add(1, 1) == 2

def test_add_wrong():
    assert add(2, 2) == 5

def test_divide():
    result = 1 / 0
    assert result

@pytest.mark.skip(reason="slow")
def test_slow():
    pass

@pytest.mark.xfail(reason="known bug")
def test_known_bug():
    assert add(1, 2) == 4

@pytest.mark.xfail(reason="fixed already")
def test_fixed():
    assert add(1, 2) == 3
EOF
  printf 'import not_a_module\n\ndef test_never():\n    pass\n' >collect/test_bad.py
  printf 'def test_a():\n    pass\n\ndef test_b():\n    pass\n' >run/test_ok.py
  v=$($PY -m pytest --version 2>&1)
  record pytest_failures.txt "$v" "$d/run" $PY -m pytest -p no:cacheprovider -rxX test_calc.py
  record pytest_pass.txt "$v" "$d/run" $PY -m pytest -p no:cacheprovider test_ok.py
  record pytest_collection_error.txt "$v" "$d/collect" $PY -m pytest -p no:cacheprovider
fi

# mypy: codes, notes, a warning, columns.
if have mypy; then
  d=$WORK/mypy && mkdir -p "$d" && cd "$d"
  cat >app.py <<'EOF'
from typing import List


def total(items: List[int]) -> int:
    return sum(items)


total(["a", "b"])
count: int = "three"
value = total([1]) + None


def untyped(x):  # type: ignore[misc]
    return x


class Box:
    def size(self) -> int:
        return "big"


reveal_type(Box().size())
EOF
  printf 'import app\n\nname: str = app.total([1])\n' >use.py
  printf '[mypy]\nwarn_unused_ignores = True\n\n[mypy-nonexistent_section_module]\nignore_errors = maybe\n' >mypy.ini
  v=$(mypy --version)
  record mypy_errors.txt "$v" "$d" mypy --cache-dir=/dev/null --show-error-codes app.py use.py
  record mypy_columns.txt "$v" "$d" mypy --cache-dir=/dev/null --show-column-numbers app.py
  printf 'x: int = 1\n' >clean.py
  record mypy_clean.txt "$v" "$d" mypy --cache-dir=/dev/null clean.py
fi

# PHPUnit: OK, skipped, failures and errors, coloured.
if have phpunit; then
  d=$WORK/phpunit && mkdir -p "$d" && cd "$d"
  cat >OkTest.php <<'EOF'
<?php
use PHPUnit\Framework\TestCase;
final class OkTest extends TestCase {
    public function testAdds(): void { $this->assertSame(2, 1 + 1); }
    public function testJoins(): void { $this->assertSame('ab', 'a' . 'b'); $this->assertTrue(true); }
}
EOF
  cat >SkipTest.php <<'EOF'
<?php
use PHPUnit\Framework\TestCase;
final class SkipTest extends TestCase {
    public function testRuns(): void { $this->assertTrue(true); }
    public function testSkipped(): void { $this->markTestSkipped('needs a database'); }
}
EOF
  cat >FailTest.php <<'EOF'
<?php
use PHPUnit\Framework\TestCase;
final class FailTest extends TestCase {
    public function testPasses(): void { $this->assertTrue(true); }
    public function testWrongSum(): void { $this->assertSame(5, 2 + 2); }
    public function testWrongName(): void { $this->assertEquals('alice', 'bob'); }
    public function testThrows(): void { throw new RuntimeException('disk full'); }
}
EOF
  v=$(phpunit --version | head -n1)
  record phpunit_ok.txt "$v" "$d" phpunit --colors=never OkTest.php
  record phpunit_skipped.txt "$v" "$d" phpunit --colors=never SkipTest.php
  record phpunit_failures.txt "$v" "$d" phpunit --colors=never FailTest.php
  record phpunit_failures_colour.txt "$v" "$d" phpunit --colors=always FailTest.php
fi

# cargo test of a crate without dependencies: two targets, a failing test, a compile error,
# and the JSON message format.
CARGO=${CARGO:-/usr/bin/cargo}
if [ -x "$CARGO" ]; then
  export RUSTC=${RUSTC:-/usr/bin/rustc} CARGO_TARGET_DIR=$WORK/cargo-target CARGO_TERM_COLOR=never
  d=$WORK/cargo && mkdir -p "$d/src" "$d/tests" && cd "$d"
  printf '[package]\nname = "calc"\nversion = "0.1.0"\nedition = "2021"\n\n[lib]\ndoctest = false\n' >Cargo.toml
  cat >src/lib.rs <<'EOF'
pub fn add(a: i32, b: i32) -> i32 { a + b }

#[cfg(test)]
mod tests {
    use super::*;
    #[test]
    fn adds() { assert_eq!(add(1, 2), 3); }
    #[test]
    #[ignore]
    fn slow() {}
}
EOF
  printf 'use calc::add;\n\n#[test]\nfn integration_adds() {\n    assert_eq!(add(2, 2), 4);\n}\n' >tests/it.rs
  v=$("$CARGO" --version)
  record cargo_test_pass.txt "$v" "$d" "$CARGO" test
  printf 'use calc::add;\n\n#[test]\nfn integration_adds() {\n    println!("checking add");\n    assert_eq!(add(2, 2), 5);\n}\n' >tests/it.rs
  record cargo_test_fail.txt "$v" "$d" "$CARGO" test
  printf 'use calc::add;\n\n#[test]\nfn integration_adds() {\n    let unused = 1;\n    assert_eq!(add(2, "2"), 4);\n}\n' >tests/it.rs
  record cargo_test_compile_error.txt "$v" "$d" "$CARGO" test
  record cargo_test_compile_error.json "$v" "$d" "$CARGO" test --message-format=json
fi

# grep, ripgrep and find over a small tree.
d=$WORK/tree && mkdir -p "$d"/src/{net,ui} "$d"/docs && cd "$d"
for f in src/net/http.c src/net/tcp.c src/ui/window.c src/main.c docs/guide.txt; do
  printf '/* %s */\nint value = 0; // TODO check\nint other;\n// TODO tidy\n' "$f" >"$f"
done
for i in $(seq 1 12); do echo "TODO item $i" >>docs/guide.txt; done
have grep && record grep_rn.txt "$(grep --version | head -n1)" "$d" grep -rn TODO src docs
have rg && record rg_n.txt "$(rg --version | head -n1)" "$d" rg -n --sort path TODO
have find && record find.txt "$(find --version | head -n1)" "$d" find . -type f

# vitest and jest with their JSON reporters, and vitest's console summary.
if [ -n "$JS_DIR" ] && [ -d "$JS_DIR/node_modules/vitest" ]; then
  d=$WORK/js && mkdir -p "$d" && cd "$d" && ln -s "$JS_DIR/node_modules" node_modules
  printf '{"name":"calc","type":"commonjs","private":true}\n' >package.json
  cat >calc.test.js <<'EOF'
const { test, expect } = globalThis.vitest ?? require('@jest/globals');
test('adds', () => { expect(1 + 1).toBe(2); });
test('subtracts', () => { expect(3 - 1).toBe(1); });
test.skip('divides', () => {});
EOF
  printf "import { test, expect } from 'vitest';\ntest('adds', () => { expect(1 + 1).toBe(2); });\ntest('subtracts', () => { expect(3 - 1).toBe(1); });\ntest.skip('divides', () => {});\n" >calc.vitest.test.mjs
  vv=$(node node_modules/vitest/vitest.mjs --version 2>/dev/null | head -n1)
  jv=$(node node_modules/jest/bin/jest.js --version 2>/dev/null | head -n1)
  record vitest_json.txt "vitest $vv" "$d" env NO_COLOR=1 node node_modules/vitest/vitest.mjs run --reporter=json calc.vitest.test.mjs
  record vitest_console.txt "vitest $vv" "$d" env NO_COLOR=1 node node_modules/vitest/vitest.mjs run calc.vitest.test.mjs
  record jest_json.txt "jest $jv" "$d" node node_modules/jest/bin/jest.js --json --testMatch '**/calc.test.js'
fi
