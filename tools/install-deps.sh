#!/usr/bin/env bash
# Installs the packages the build and the tests need on Debian 12. Idempotent and quiet when
# everything is present: apt is only asked when something is missing, and then shows a line for
# each package it downloads and each it sets up.
#
#   bash tools/install-deps.sh            everything: both programs, the page and every test
#   bash tools/install-deps.sh --broker   only what builds and runs the broker (tools/deps/sentrel.apt),
#                                         no npm: the demo's set, with which the build leaves the
#                                         installer out (BUILD_INSTALLER=AUTO)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
# apt and the debconf it runs, with no questions and none of debconf's warnings (such as
# "delaying package configuration, since apt-utils is not installed"): passed on the command
# line, since sudo does not keep the caller's environment.
apt_get=(env DEBIAN_FRONTEND=noninteractive DEBCONF_NOWARNINGS=yes apt-get)
updated=false
lists=("$here"/deps/*.apt)
case "${1:-}" in
  "") broker_only=false ;;
  --broker) broker_only=true; lists=("$here/deps/sentrel.apt") ;;
  *) echo "usage: install-deps.sh [--broker]" >&2; exit 2 ;;
esac

apt_install() {
  echo "installing: $*"
  if ! $updated; then
    "${as_root[@]}" "${apt_get[@]}" update -qq
    updated=true
  fi
  # A first install can take minutes: apt's "Get:" line for each download and dpkg's "Setting
  # up" line for each package show how far it has come, and nothing else of theirs. apt's own
  # status is the pipeline's (pipefail); its errors go to standard error as they come.
  "${as_root[@]}" "${apt_get[@]}" install -y -q --no-install-recommends -o Dpkg::Use-Pty=0 "$@" |
    awk '/^Get:[0-9]+ / || /^Setting up / { print "  " $0; fflush() }'
}

mapfile -t packages < <(cat "${lists[@]}" | sed 's/#.*//' | awk 'NF {print $1}' | sort -u)
missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
if ((${#missing[@]})); then
  apt_install "${missing[@]}"
fi
$broker_only && exit 0

# The page build needs npm; a Node.js from Debian's own archive ships it as a separate package.
command -v npm >/dev/null 2>&1 || apt_install npm

# Node packages of the installer's page, exactly as the lock file pins them.
for lock in "$root"/installer/ui/package-lock.json; do
  [[ -f "$lock" ]] || continue
  dir=$(dirname "$lock")
  stamp="$dir/node_modules/.package-lock.json"
  if [[ ! -f "$stamp" || "$lock" -nt "$stamp" ]]; then
    # Quiet but for errors: no audit or funding summary, and no notice of a newer npm.
    (cd "$dir" && npm ci --no-audit --no-fund --no-update-notifier --loglevel=error >/dev/null)
  fi
done
