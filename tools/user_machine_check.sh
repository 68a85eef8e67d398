#!/usr/bin/env bash
# Runs the built tests as they run on a user's machine, where `op` is installed and an earlier
# install of the broker was left behind, without changing this machine: CTest runs in a private
# mount namespace in which
#
#   /usr/bin/op, /usr/local/bin/op and /opt/homebrew/bin/op   are installed (overlays add them)
#   /usr/local                       holds an install as the README makes it: `cmake --install`
#                                    of this build, a policy file and an anchors file in
#                                    etc/sentrel, and a frozen op in libexec/sentrel
#   root's ~/.sentrel                holds an old daemon's state (a sealed token, a log, a socket
#                                    directory) and ~/.config/systemd/user its unit; ~/.qvor-core
#                                    the documents of an installer run that completed
#   /etc/passwd, /etc/group          know one more user, at the id the tests give "another user"
#                                    (4242), as a machine with more users than its owner does (in
#                                    an overlay over /etc, which the tests' own overlays stack on)
#   the environment                  is what sudo keeps of a desktop session: PATH (/usr/local/bin
#                                    first), DISPLAY and XAUTHORITY (of a display no test may use)
#
# Every unsigned `op` left there records each run; a test that runs one depends on the machine,
# and the check fails when any ran, or when a test wrote into /usr/bin, /usr/local, /opt or root's
# home. Not part of CI (which runs tools/test.sh on a clean machine).
#
#   bash tools/user_machine_check.sh [CTEST ARGUMENT...]     (as root, after bash tools/build.sh)
#
# CTest runs in build/ with --output-on-failure --timeout 600 and -j CTEST_PARALLEL_LEVEL (default:
# one per processor); the arguments given are added after those (-R NAME, say).
set -Eeuo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
fail() { echo "user_machine_check: $*" >&2; exit 1; }

if [[ "${1:-}" != --inside ]]; then
  [[ $(id -u) -eq 0 ]] || fail "needs root: it makes a private mount namespace (the tests need root too)"
  for built in sentrel/sentrel tools/sentrel-sign test-fixtures/unsigned/fake-op; do
    [[ -x "$build/$built" ]] || fail "the build has no $build/$built (run bash tools/build.sh first)"
  done
  machine=$(mktemp -d /tmp/sentrel-user-machine.XXXXXX)
  chmod 0755 "$machine"
  trap 'rm -rf "$machine"' EXIT
  status=0
  unshare --mount --propagation private bash "$root/tools/user_machine_check.sh" --inside "$machine" "$@" ||
    status=$?
  exit "$status"
fi

machine=$2
shift 2

# --- the machine's op: any executable; each records its runs -------------------------------------
runs=$machine/op-runs
install -m 0666 /dev/null "$runs"
left_op() {
  install -d -m 0755 "$(dirname "$1")"
  printf '#!/bin/sh\n# The user'"'"'s own op, left on the machine: no test may run it.\nprintf "%%s\\n" "$0 $*" >>%q 2>/dev/null\necho "the machine'"'"'s op ($0) ran" >&2\nexit 97\n' \
    "$runs" > "$1"
  chmod 0755 "$1"
}

# overlay_over DIRECTORY: DIRECTORY as it is, with what is written into it kept in the machine's
# tree (the upper directory carries DIRECTORY's owner and mode, as the merged view takes them).
overlay_over() {
  local name
  name=$(tr / _ <<<"$1")
  mkdir -p "$machine/overlay/$name/upper" "$machine/overlay/$name/work"
  chown --reference="$1" "$machine/overlay/$name/upper"
  chmod --reference="$1" "$machine/overlay/$name/upper"
  mount -t overlay overlay \
    -o "lowerdir=$1,upperdir=$machine/overlay/$name/upper,workdir=$machine/overlay/$name/work" "$1"
}

overlay_over /usr/bin
overlay_over /usr/local
overlay_over /opt
overlay_over /root
[[ -d /run/sudo ]] && { mkdir -p "$machine/sudo-run"; mount --bind "$machine/sudo-run" /run/sudo; }

left_op /usr/bin/op
source "$root/tools/private_etc.sh"
mkdir "$machine/etc-layers"
private_etc "$machine/etc-layers"
etc_add passwd "colleague:x:4242:4242:a user of the machine:/nonexistent:/usr/sbin/nologin"
etc_add group "colleague:x:4242:"
left_op /opt/homebrew/bin/op

# --- an install as the README makes it --------------------------------------------------------
cmake --install "$build" >"$machine/install.log" 2>&1 || { cat "$machine/install.log" >&2; fail "cmake --install failed"; }
[[ -x /usr/local/bin/sentrel ]] || fail "cmake --install left no /usr/local/bin/sentrel"
# The user's own key signs the user's op; the frozen copy is that signed op.
/usr/local/bin/sentrel-sign keygen "$machine/user-signing.key" >/dev/null
/usr/local/bin/sentrel-sign sign "$machine/user-signing.key" 2BUA8C4S2C "$build/test-fixtures/unsigned/fake-op" \
  "$machine/op.signed" >/dev/null
install -m 0755 "$machine/op.signed" /usr/local/bin/op
install -d -m 0755 /usr/local/etc/sentrel /usr/local/libexec/sentrel
/usr/local/bin/sentrel-sign public-key "$machine/user-signing.key" > /usr/local/etc/sentrel/code-signing-anchors
chmod 0644 /usr/local/etc/sentrel/code-signing-anchors
printf '%s\n' '{"_schema":"sentrel-policy.v2","vault":"Ops","field":"password","items":["api"],' \
  '"profiles":{"deploy":{"API_TOKEN":"api"}}}' > /usr/local/etc/sentrel/policy.json
chmod 0644 /usr/local/etc/sentrel/policy.json
install -m 0755 "$machine/op.signed" /usr/local/libexec/sentrel/op

# --- root's state from an earlier daemon ------------------------------------------------------
install -d -m 0700 /root/.sentrel /root/.sentrel/secrets /root/.sentrel/run /root/.sentrel/logs
head -c 200 /dev/urandom > /root/.sentrel/secrets/master.enc
chmod 0600 /root/.sentrel/secrets/master.enc
printf '%s\n' '{"event":"serve_start"}' > /root/.sentrel/logs/sentrel-audit.jsonl
install -D -m 0644 "$root/sentrel/sentrel.service" /root/.config/systemd/user/sentrel.service
# ... and the installer's documents from an earlier run, which ended.
install -d -m 0700 /root/.qvor-core
printf '%s\n' '{"schemaVersion":2,"status":"complete","phase":"done","restoreMode":"owner-restore"}' \
  > /root/.qvor-core/state.json
for document in wizard-ui pellam-state topology-status; do printf '{}\n' > "/root/.qvor-core/$document.json"; done

echo "user_machine_check: op in /usr/bin, /usr/local/bin and /opt/homebrew/bin; an install in /usr/local:"
find /usr/local/bin/sentrel /usr/local/bin/op /usr/local/etc/sentrel /usr/local/libexec/sentrel /root/.sentrel \
  /root/.qvor-core -maxdepth 1 | sed 's/^/  /'

export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export DISPLAY=:89 XAUTHORITY=/root/.Xauthority
# What the tests write into the machine lands in the overlays' upper directories.
written() { (cd "$machine/overlay" && find . -mindepth 3 -path './*/upper/*' -printf '%p %M %u %s\n' | sort); }
written > "$machine/written-before"
cd "$build"
status=0
ctest --output-on-failure --timeout 600 -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" "$@" || status=$?
if [[ -s "$runs" ]]; then
  echo "user_machine_check: tests ran the machine's own op:" >&2
  sed 's/^/  /' "$runs" >&2
  status=1
fi
if ! written | diff "$machine/written-before" - > "$machine/written-diff"; then
  echo "user_machine_check: tests changed the machine (/usr/bin, /usr/local, /opt, /root):" >&2
  sed 's/^/  /' "$machine/written-diff" >&2
  status=1
fi
((status == 0)) && echo "user_machine_check: every test passed on the user's machine"
exit "$status"
