#!/usr/bin/env bash
# Installs every Debian package listed in scripts/deps.txt that is not installed yet.
# Idempotent and quiet when everything is present; runs apt-get update only when needed.
# With a stamp file as its argument (the Makefile passes one in the build folder) the check
# is skipped while neither scripts/deps.txt nor the installed package set (dpkg's status
# file) has changed since the last check that found everything present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
stamp="${1:-}"
dpkg_status=/var/lib/dpkg/status

state_key() {
  local list installed
  list=$(sha256sum "$here/deps.txt" | cut -d' ' -f1)
  installed=$(stat -c '%Y.%s' "$dpkg_status" 2>/dev/null || echo none)
  echo "$list $installed"
}

if [[ -n "$stamp" && -f "$stamp" && "$(cat "$stamp")" == "$(state_key)" ]]; then
  exit 0
fi

mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$here/deps.txt" | grep -v '^$' | sort -u)

# One dpkg-query for the whole list: a package it does not know is simply not printed.
declare -A present=()
while read -r name status; do
  [[ "$status" == "install ok installed" ]] && present["$name"]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for pkg in "${wanted[@]}"; do
  [[ -n "${present[$pkg]:-}" ]] || missing+=("$pkg")
done

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "install-deps: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [[ -n "$stamp" ]]; then
  mkdir -p "$(dirname "$stamp")"
  state_key >"$stamp"
fi
