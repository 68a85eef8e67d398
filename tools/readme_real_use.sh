#!/usr/bin/env bash
# Follows the README's "Using sentrel on a machine" with the README's own commands, so that the
# section cannot drift from the programs (and, before it, the installer-only install of
# "Installing the installer"): every block marked "<!-- real-use: NAME -->" is taken
# from the README as it stands and run as an ordinary user who may use sudo, in a private mount
# namespace (a temporary tree over /usr/local, a private /etc with a temporary user and a sudoers
# file of its own that lets that user become root without a password), so nothing on the machine
# changes.
#
#   bash tools/readme_real_use.sh BUILD_DIR     (as root; CTest runs it as readme_real_use)
#
# What the namespace cannot give is stood in for, and only that: the vendor's op (/usr/bin/op
# in the README) is the build's unsigned stand-in, found at the end of the user's PATH;
# `systemctl --user` (no user service manager runs here) starts and stops the unit's own
# ExecStart command, but for is-system-running, which is the real one and finds none; and the
# build tree in which only the installer was built is the build's own tree with the files of the
# component "sentrel" hidden. A block whose first line
# begins with "$ " is a transcript of a wrong turn: its "$ " lines are run, they must fail, and
# every other line is what the user must see. A block NAME-output is what the block NAME prints,
# line for line. Any other block must succeed.
set -Eeuo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fail() { echo "readme_real_use: $*" >&2; exit 1; }

if [[ "${1:-}" != --inside ]]; then
  build=$(cd "${1:?usage: readme_real_use.sh BUILD_DIR}" && pwd)
  [[ $(id -u) -eq 0 ]] || fail "needs root: it makes a private mount namespace (CI runs as root)"
  for built in sentrel/sentrel tools/sentrel-sign test-fixtures/unsigned/fake-op installer/qvor-core-installer; do
    [[ -x "$build/$built" ]] || fail "the build has no $build/$built"
  done
  work=$(mktemp -d /tmp/sentrel-readme.XXXXXX)
  chmod 0755 "$work"
  trap 'rm -rf "$work"' EXIT
  # A process namespace of its own too, with its own /proc: whatever a step starts in the
  # background (the README's own `nohup sentrel serve &`) ends with the run, however the run ends,
  # since the kernel ends every process of the namespace with its first, which ends with unshare,
  # which ends with this script.
  setpriv --pdeathsig KILL unshare --mount --propagation private --pid --fork --mount-proc --kill-child \
    bash "$root/tools/readme_real_use.sh" --inside "$work" "$build" ||
    fail "the README's real-use steps did not all go as it says (above)"
  echo "readme_real_use: every step went as the README says"
  exit 0
fi

work=$2
build=$3

# --- the README's blocks -----------------------------------------------------------------------
mkdir "$work/blocks"
python3 - "$root/README.md" "$work/blocks" <<'PY'
import re, sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
names = []
i = 0
while i < len(lines):
    marker = re.fullmatch(r"<!-- real-use: ([a-z-]+) -->", lines[i])
    i += 1
    if not marker:
        continue
    body = []
    while i < len(lines) and (lines[i].startswith("    ") or (lines[i] == "" and not body)):
        if lines[i]:
            body.append(lines[i][4:])
        i += 1
    if not body:
        sys.exit("README: the block marked " + marker.group(1) + " is empty")
    if marker.group(1) in names:
        sys.exit("README: two blocks are marked " + marker.group(1))
    names.append(marker.group(1))
    open(sys.argv[2] + "/" + marker.group(1), "w", encoding="utf-8").write("\n".join(body) + "\n")
PY
block() {
  [[ -f "$work/blocks/$1" ]] || fail "the README has no block marked real-use: $1"
  # The vendor's op is the stand-in here.
  sed "s#/usr/bin/op#$work/vendor/op#g" "$work/blocks/$1"
}

# --- the namespace: /usr/local, the user, sudo -------------------------------------------------
uid=4500
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
user=sntreadme
home=$work/home
mkdir -p "$work/usr-local" "$work/vendor" "$work/clone/sentrel" "$work/clone/tools" "$work/sudo-run" "$work/out"
mkdir -m 0700 "$home"
chown "$uid:$uid" "$home"
source "$root/tools/private_etc.sh"
mkdir "$work/etc-layers"
private_etc "$work/etc-layers"
etc_add passwd "$user:x:$uid:$uid:sentrel README user:$home:/bin/bash"
etc_add group "$user:x:$uid:"
etc_add shadow "$user:*:20000:0:99999:7:::"
# sudo without a password for the user, and with no lecture, log or timestamp record to write.
printf '%s\n' 'Defaults env_reset' 'Defaults !lecture' 'Defaults !syslog' 'Defaults timestamp_timeout=0' \
  'root ALL=(ALL:ALL) ALL' "$user ALL=(ALL:ALL) NOPASSWD: ALL" | etc_replace sudoers 0440
mount --bind "$work/usr-local" /usr/local
[[ -d /run/sudo ]] && mount --bind "$work/sudo-run" /run/sudo

# The user's view of the clone (the real one may lie in a private home): the unit file, the
# script that serves without the unit, and the build tree, which only root (through sudo) reads.
cp "$root/sentrel/sentrel.service" "$work/clone/sentrel/sentrel.service"
cp "$root/tools/serve_by_hand.sh" "$work/clone/tools/serve_by_hand.sh"
ln -s "$build" "$work/clone/build"
install -m 0755 "$build/test-fixtures/unsigned/fake-op" "$work/vendor/op"
install -m 0644 "$root/tools/demo_terminal.py" "$work/demo_terminal.py"
chmod -R a+rX "$work/clone" "$work/vendor"

# `systemctl --user` as the unit manager would act for this one unit: the unit's ExecStart in a
# session of its own, its output to a file.
cat > "$work/systemctl.sh" <<EOF
systemctl() {
  local unit=\$HOME/.config/systemd/user/sentrel.service
  [[ "\$1" == --user ]] || { echo "systemctl stand-in: only --user" >&2; return 1; }
  shift
  case "\$*" in
    is-system-running) command systemctl --user is-system-running ;;
    daemon-reload) [[ -f "\$unit" ]] ;;
    "enable --now sentrel.service") sentrel_unit_start 0 && sentrel_unit_listening ;;
    # As the unit manager does for a simple unit, restart returns once the old daemon has ended
    # and the new one is started, without waiting for it to listen. The new one takes a second
    # to come up here, so that the README's block is seen to wait for it, whoever wins the race.
    "restart sentrel.service")
      if [[ -e "$work/out/restart-refused" ]]; then
        echo "Failed to restart sentrel.service: Access denied" >&2
        return 4
      fi
      sentrel_unit_stop && sentrel_unit_start 1 ;;
    *) echo "systemctl stand-in: \$* is not stood in for" >&2; return 1 ;;
  esac
}
# sentrel_unit_start SECONDS: the unit's ExecStart, SECONDS after it is started.
sentrel_unit_start() {
  local command
  command=\$(sed -n 's/^ExecStart=//p' "\$HOME/.config/systemd/user/sentrel.service")
  [[ -n "\$command" ]] || return 1
  setsid sh -c "sleep \$1; exec \$command" </dev/null >>"$work/out/daemon.log" 2>&1 &
  echo \$! > "$work/out/daemon.pid"
}
sentrel_unit_listening() {
  for _ in \$(seq 300); do sentrel status >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "systemctl stand-in: the daemon did not start" >&2
  return 1
}
sentrel_unit_stop() {
  local pid
  pid=\$(cat "$work/out/daemon.pid")
  kill "\$pid" || return 1
  for _ in \$(seq 300); do kill -0 "\$pid" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}
EOF
chmod 0644 "$work/systemctl.sh"
chmod 0777 "$work/out"
# The processes the steps started without the unit, by their ids as the test learnt them.
started=()
stop_daemon() {
  [[ -f "$work/out/daemon.pid" ]] && kill "$(cat "$work/out/daemon.pid")" 2>/dev/null || true
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
}
show_logs() {
  [[ -f "$work/out/daemon.log" ]] && sed "s/^/   daemon | /" "$work/out/daemon.log"
  [[ -f "$home/sentrel-serve.log" ]] && sed "s/^/   sentrel-serve.log | /" "$home/sentrel-serve.log"
  true
}
trap 'stop_daemon; show_logs' EXIT

password='readme unlock password'
token='ops_readme_service_account_token'

# attempt NAME [PROMPT=ANSWER ...]: runs the README's block NAME as the user, at a pseudo-terminal
# that types the answers at their prompts; the block's output lands in out/NAME.text, and its
# exit status in attempted. as_uid, as_user and as_home, when set, run it as another user, with
# HOME as as_home spells it; as_path_first, when set, comes first in PATH; as_typed, when set, runs it as an interactive shell does what is
# pasted into it, going on after a command that fails.
attempted=0
attempt() {
  local name=$1
  shift
  local answers=()
  for answer in "$@"; do answers+=(--answer "$answer"); done
  local commands
  commands=$(block "$name")
  [[ "$commands" != '$ '* ]] || commands=$(sed -n 's/^\$ //p' <<<"$commands")
  printf '\n== %s\n%s\n' "$name" "$commands"
  local strict='set -euo pipefail'
  [[ -z "${as_typed:-}" ]] || strict=':'
  printf 'source %q\n%s\ncd %q\n%s\n' "$work/systemctl.sh" "$strict" "$work/clone" "$commands" > "$work/out/$name.sh"
  chmod 0644 "$work/out/$name.sh"
  attempted=0
  env -i PATH="${as_path_first:+$as_path_first:}/usr/local/bin:/usr/bin:/bin:$work/vendor" HOME="${as_home:-$home}" USER="${as_user:-$user}" \
    LOGNAME="${as_user:-$user}" LANG=C.UTF-8 \
    setpriv --reuid="${as_uid:-$uid}" --regid="${as_uid:-$uid}" --init-groups -- \
    python3 "$work/demo_terminal.py" "${answers[@]}" -- bash "$work/out/$name.sh" \
    </dev/null >"$work/out/$name" 2>&1 || attempted=$?
  tr -d '\r' <"$work/out/$name" >"$work/out/$name.text"
  sed 's/^/   | /' "$work/out/$name.text"
}

# step NAME [PROMPT=ANSWER ...]: attempts the block NAME, which must go as the README says: a
# transcript must fail with the lines it shows, any other block must succeed.
step() {
  local name=$1 script expected=() transcript=false
  script=$(block "$name")
  if [[ "$script" == '$ '* ]]; then
    transcript=true
    mapfile -t expected < <(grep -v '^\$ ' <<<"$script")
  fi
  attempt "$@"
  local status=$attempted
  if $transcript; then
    ((status != 0)) || fail "$name: the README shows a failure, but it succeeded"
    for line in "${expected[@]}"; do
      grep -qF -- "$line" "$work/out/$name.text" || fail "$name: the README shows \"$line\", which did not come"
    done
  else
    ((status == 0)) || fail "$name: failed with exit status $status"
  fi
}
shows() { grep -qF -- "$2" "$work/out/$1.text" || fail "$1: \"$2\" did not come"; }
prints() {
  [[ -f "$work/blocks/$1-output" ]] || fail "the README has no block marked real-use: $1-output"
  diff -u "$work/blocks/$1-output" "$work/out/$1.text" || fail "$1: printed other than the README shows (above)"
}

# The installer alone, from a build tree in which the component "sentrel" was not built: the
# build's tree under an overlay that hides that component's files and takes what the install
# writes there (its manifest).
hidden=$work/installer-only
mkdir -p "$hidden/upper/sentrel" "$hidden/upper/tools" "$hidden/work"
mknod "$hidden/upper/sentrel/sentrel" c 0 0
mknod "$hidden/upper/tools/sentrel-sign" c 0 0
mount -t overlay overlay -o "lowerdir=$build,upperdir=$hidden/upper,workdir=$hidden/work" "$build"
[[ ! -e "$build/tools/sentrel-sign" && ! -e "$build/sentrel/sentrel" ]] ||
  fail "installer-only: the component sentrel's files are not hidden"
cmake --install "$build" >"$work/out/install-everything" 2>&1 &&
  fail "installer-only: installing every component succeeded without sentrel-sign"
grep -qF "file INSTALL cannot find" "$work/out/install-everything" && grep -qF "/tools/sentrel-sign" "$work/out/install-everything" ||
  fail "installer-only: installing every component did not stop at the missing sentrel-sign: $(cat "$work/out/install-everything")"
find "$work/usr-local" -mindepth 1 -delete
step installer-only
[[ -x /usr/local/lib/qvor-core-installer/qvor-core-installer ]] ||
  fail "installer-only: the installer was not installed"
[[ $(readlink -f /usr/local/bin/qvor-core-installer) == /usr/local/lib/qvor-core-installer/qvor-core-installer ]] ||
  fail "installer-only: /usr/local/bin/qvor-core-installer does not lead to the installer"
[[ -d /usr/local/lib/qvor-core-installer/resources ]] || fail "installer-only: no resources/ beside the installer"
[[ ! -e /usr/local/bin/sentrel && ! -e /usr/local/bin/sentrel-sign ]] ||
  fail "installer-only: the component sentrel was installed too"
umount "$build"
find "$work/usr-local" -mindepth 1 -delete

step install
for installed in bin/sentrel bin/sentrel-sign lib/qvor-core-installer/qvor-core-installer; do
  [[ -x "/usr/local/$installed" ]] || fail "install: /usr/local/$installed was not installed"
done
cmp -s "$build/sentrel/sentrel" /usr/local/bin/sentrel || fail "install: the installed sentrel is not the build's"
[[ $(readlink -f /usr/local/bin/qvor-core-installer) == /usr/local/lib/qvor-core-installer/qvor-core-installer ]] ||
  fail "install: /usr/local/bin/qvor-core-installer does not lead to the installer"
[[ -d /usr/local/lib/qvor-core-installer/resources ]] || fail "install: no resources/ beside the installer"

step allow-too-early
step freeze-unsigned
step sign-op
# What the stand-in answers for the item "api", written as the README's trial writes it.
step stand-in-op
step policy
step allow
shows allow "policy updated: item_allowed"
step freeze
shows freeze "frozen op copy installed and re-validated"
step no-user-manager
step unit
step unlock-too-early "Unlock password: =$password"
# The token is typed at the terminal, as the user pastes it: no step has it in its environment.
step provision "Service-account token: =$token" "New unlock password: =$password" "Confirm            : =$password"
shows provision "provisioned $home/.sentrel/secrets/master.enc (round-trip verified)"
! grep -qF -- "$token" "$work/out/provision.text" || fail "provision: the token was shown at the terminal"
step unlock "Unlock password: =$password"
step get
shows get "the-api-value"
grep -qF -- "\"OP_SERVICE_ACCOUNT_TOKEN\":\"$token\"" "$home/stand-in-op/runs.jsonl" ||
  fail "get: op did not run with the token typed at step 6"
[[ $(grep -c '^the-api-value$' "$work/out/get.text") -eq 2 ]] || fail "get: the value did not come from both get and run"
step stand-in-meta
prints stand-in-meta
step stand-in-meta-unusable
step refreeze
step get-before-restart
step restart "Unlock password: =$password"
cp "$work/blocks/get" "$work/blocks/get-after-restart"
step get-after-restart
shows get-after-restart "the-api-value"
# A restart that systemctl refuses ends the block at once, with systemctl's message and status,
# before any wait for the daemon or prompt for the password (pasted at a shell that goes on
# after a failed command).
touch "$work/out/restart-refused"
as_typed=1
attempt restart "Unlock password: =$password"
unset as_typed
rm "$work/out/restart-refused"
((attempted == 4)) || fail "restart, refused: ended with exit status $attempted, not systemctl's 4"
shows restart "Failed to restart sentrel.service: Access denied"
! grep -qF "Unlock password" "$work/out/restart.text" || fail "restart, refused: went on to unlock"

# --- without a user service manager ------------------------------------------------------------
# The daemon the unit started is stopped as the unit manager would stop it; the README's blocks
# start, restart and stop it from here on.
unit_daemon=$(cat "$work/out/daemon.pid")
kill "$unit_daemon"
for _ in $(seq 300); do kill -0 "$unit_daemon" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$unit_daemon" 2>/dev/null || fail "the unit's daemon did not stop at SIGTERM"
socket=$home/.sentrel/run/sentrel.sock
# serving PID [UID SOCKET]: PID is the user's `sentrel serve` and holds the socket that listens at
# its path, as the kernel shows it (independently of the lock file the README's blocks go by).
serving() {
  local pid=$1 owner=${2:-$uid} path=${3:-$socket} listening
  [[ "$pid" =~ ^[0-9]+$ && $(stat -c %u "/proc/$pid" 2>/dev/null) == "$owner" ]] || return 1
  [[ $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) == "/usr/local/bin/sentrel serve " ]] || return 1
  # A path with blanks in it spans the line's last fields.
  listening=$(awk -v path="$path" '{ p = $8; for (i = 9; i <= NF; i++) p = p " " $i } $4 == "00010000" && p == path { print $7 }' /proc/net/unix)
  [[ -n "$listening" ]] && find "/proc/$pid/fd" -lname "socket:\[$listening\]" 2>/dev/null | grep -q .
}
recorded() { cat "$home/sentrel-serve.pid"; }
# waits_for SECONDS COMMAND...: true as soon as COMMAND succeeds, false when it has not by then.
waits_for() {
  local tenths=$(($1 * 10))
  shift
  for _ in $(seq "$tenths"); do "$@" && return 0; sleep 0.1; done
  return 1
}
ended() { ! kill -0 "$1" 2>/dev/null; }
log_shows() { grep -qF -- "$1" "$home/sentrel-serve.log" 2>/dev/null; }

step serve-start
first=$(recorded)
started+=("$first")
serving "$first" || fail "serve-start: ~/sentrel-serve.pid ($first) does not name the daemon that serves"

# Started a second time: that serve is refused, and the file still names the one that serves.
step serve-start
[[ $(recorded) == "$first" ]] || fail "serve-start, twice: ~/sentrel-serve.pid names $(recorded), not the daemon that serves ($first)"
waits_for 30 log_shows "another sentrel is already serving $socket; refusing to start a second instance" ||
  fail "serve-start, twice: the second serve did not say another daemon serves"
serving "$first" || fail "serve-start, twice: the first daemon no longer serves"

# Where no holder of the lock file can be seen (an lslocks that shows no lock), the start says so
# and fails, and the file still names the daemon that serves.
mkdir "$work/no-locks"
printf '#!/bin/sh\nexit 0\n' >"$work/no-locks/lslocks"
chmod 0755 "$work/no-locks" "$work/no-locks/lslocks"
as_path_first=$work/no-locks
attempt serve-start
unset as_path_first
((attempted == 1)) || fail "serve-start, no holder seen: ended with exit status $attempted, not 1"
shows serve-start "the daemon serves, but no process of it holds $home/.sentrel/run/sentrel.lock: ~/sentrel-serve.pid not written"
[[ $(recorded) == "$first" ]] || fail "serve-start, no holder seen: ~/sentrel-serve.pid names $(recorded), not $first"
serving "$first" || fail "serve-start, no holder seen: the first daemon no longer serves"

# restarts FIRST WHAT PID_FILE [UID SOCKET]: the block serve-restart, which must end the daemon
# FIRST, start another and record it in PID_FILE; sets second to the one recorded.
restarts() {
  local first=$1 what=$2 file=$3
  shift 3
  step serve-restart "Unlock password: =$password"
  shows serve-restart '{"ok":true}'
  second=$(cat "$file")
  started+=("$second")
  [[ "$second" != "$first" ]] || fail "$what: ~/sentrel-serve.pid still names the daemon it was to restart"
  waits_for 30 ended "$first" || fail "$what: the daemon it restarted ($first) still runs"
  serving "$second" "$@" || fail "$what: ~/sentrel-serve.pid ($second) does not name the daemon that serves"
}
restarts "$first" serve-restart "$home/sentrel-serve.pid"
cp "$work/blocks/get" "$work/blocks/get-after-serve-restart"
step get-after-serve-restart
shows get-after-serve-restart "the-api-value"

# A file that names anything but the daemon that serves: nothing is signalled, and the blocks say
# that nothing was restarted or stopped and fail.
setpriv --reuid="$uid" --regid="$uid" --clear-groups -- sleep 600 </dev/null >/dev/null 2>&1 &
own_process=$!
started+=("$own_process")
sh -c 'exit 0' &
ended_process=$!
wait "$ended_process"
stale_cases=(
  "a_process_of_the_user:$own_process"
  "a_process_of_root:$$"
  "a_process_that_ended:$ended_process"
  "the_daemon_that_was_restarted:$first"
  "not_a_process_id:sentrel"
  "empty:"
)
for stale in "${stale_cases[@]}"; do
  name=${stale%%:*}
  pid=${stale#*:}
  for recipe in serve-restart:restarted serve-stop:stopped; do
    printf '%s\n' "$pid" >"$home/sentrel-serve.pid"
    attempt "${recipe%%:*}" "Unlock password: =$password"
    what="${recipe%%:*} with a file naming $name ($pid)"
    ((attempted == 1)) || fail "$what: ended with exit status $attempted, not 1"
    grep -qF "nothing ${recipe#*:}: ~/sentrel-serve.pid ($pid) names no sentrel daemon that serves you" "$work/out/${recipe%%:*}.text" ||
      fail "$what: did not say that nothing was ${recipe#*:}"
    ! grep -qF "Unlock password" "$work/out/${recipe%%:*}.text" || fail "$what: asked for the unlock password"
    ! ended "$own_process" || fail "$what: the user's own process was signalled"
    serving "$second" || fail "$what: the daemon that serves ($second) no longer does"
  done
done
kill "$own_process"
printf '%s\n' "$second" >"$home/sentrel-serve.pid"

step serve-stop
waits_for 30 ended "$second" || fail "serve-stop: the daemon ($second) still runs"

# A home that is not a plain path: a user whose home, in the user database, has a blank in its
# name, with HOME as that path, as a link to it and with a trailing slash. The daemon takes its
# home from the user database; the blocks must find it whatever HOME spells.
spaced_uid=$((uid + 1))
while getent passwd "$spaced_uid" >/dev/null || getent group "$spaced_uid" >/dev/null; do spaced_uid=$((spaced_uid + 1)); done
spaced_user=sntreadme2
spaced_home="$work/home of the second user"
mkdir -m 0700 "$spaced_home"
chown "$spaced_uid:$spaced_uid" "$spaced_home"
ln -s "$spaced_home" "$work/second-home-link"
etc_add passwd "$spaced_user:x:$spaced_uid:$spaced_uid:sentrel README user with a blank in its home:$spaced_home:/bin/bash"
etc_add group "$spaced_user:x:$spaced_uid:"
spaced_socket="$spaced_home/.sentrel/run/sentrel.sock"
spaced_recorded() { cat "$spaced_home/sentrel-serve.pid"; }
as_uid=$spaced_uid
as_user=$spaced_user
as_home=$spaced_home
step provision "Service-account token: =$token" "New unlock password: =$password" "Confirm            : =$password"
for spelled in "as_the_user_database_has_it:$spaced_home" "through_a_link:$work/second-home-link" \
  "with_a_trailing_slash:$spaced_home/"; do
  name=${spelled%%:*}
  as_home=${spelled#*:}
  printf '\n-- HOME %s: %s\n' "$name" "$as_home"
  rm -f "$spaced_home/sentrel-serve.pid"
  step serve-start
  first=$(spaced_recorded)
  started+=("$first")
  serving "$first" "$spaced_uid" "$spaced_socket" ||
    fail "serve-start, HOME $name: ~/sentrel-serve.pid ($first) does not name the daemon that serves"
  restarts "$first" "serve-restart, HOME $name" "$spaced_home/sentrel-serve.pid" "$spaced_uid" "$spaced_socket"
  step serve-stop
  waits_for 30 ended "$second" || fail "serve-stop, HOME $name: the daemon ($second) still runs"
done
unset as_uid as_user as_home

step uninstall "Restore it first? [y/N] =n"
shows uninstall "Sentrel root-owned files removed"
shows uninstall "Sentrel uninstalled; encrypted user state remains at $home/.sentrel unless you remove it explicitly"
[[ ! -e /usr/local/bin/sentrel ]] || fail "uninstall: /usr/local/bin/sentrel is still there"
for kept in /usr/local/etc/sentrel/code-signing-anchors /usr/local/bin/sentrel-sign /usr/local/bin/op \
  /usr/local/bin/qvor-core-installer /usr/local/lib/qvor-core-installer/qvor-core-installer \
  "$home/op.signed" "$home/sentrel-op-signing.key" "$home/.sentrel/secrets/master.enc" \
  "$home/sentrel-serve.log" "$home/sentrel-serve.pid"; do
  [[ -e "$kept" ]] || fail "uninstall: the README says $kept stays"
done
# Stopped with SIGTERM, the daemon left its socket and lock files behind.
[[ -S "$socket" && -f "$home/.sentrel/run/sentrel.lock" ]] ||
  fail "uninstall: the README says the stopped daemon's socket and lock files stay"
