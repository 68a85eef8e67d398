#!/usr/bin/env bash
# Installs what the broker needs where it is missing, builds what the demo runs, and runs the
# road of one `get` with the real commands: sentrel and sentrel-sign installed by
# `cmake --install` in a private mount namespace (a temporary tree over /usr/local and a
# temporary demo user), the stand-in for op signed with the installed signing tool under a key
# made for the demo, and passwords typed at a pseudo-terminal. Nothing on the machine changes;
# everything goes when the script ends.
set -Eeuo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Every failure names the step it ended, in words.
current_step="start"
step() { current_step=$1; }
trap 'echo "demo: failed (exit $?) at the step: $current_step" >&2' ERR

# sentrel (signed at link time), the signing tool, and the stand-in op unsigned.
demo_targets=(sentrel sentrel_sign sentrel_fixture_fake_op)

if [[ "${1:-}" != --inside ]]; then
  # sentrel admits the other end of its socket by the process the kernel names for it, which a
  # kernel before Linux 6.5 cannot do (no SO_PEERPIDFD, option 77): on such a kernel the road
  # would end at its last steps, after everything is built and installed, so it is asked first,
  # as sentrel asks it, with perl (Essential on Debian). Only the kernel's refusal of the option
  # stops the demo; a probe that fails otherwise proves nothing.
  step "check that the kernel can name a socket's peer process"
  if ! perl -MSocket -e 'socketpair(my $one, my $other, AF_UNIX, SOCK_STREAM, 0) or exit 0;
      exit(defined getsockopt($one, SOL_SOCKET, 77) || !$!{ENOPROTOOPT} ? 0 : 1)'; then
    echo "demo: this kernel (Linux $(uname -r)) cannot name the process at the other end of a socket" \
      "(the socket option SO_PEERPIDFD is missing); sentrel needs Linux 6.5 or later: see Requirements in README.md" >&2
    exit 5
  fi
  step "install the broker's packages (tools/install-deps.sh --broker)"
  bash "$root/tools/install-deps.sh" --broker
  step "build ${demo_targets[*]}"
  echo "demo: building ${demo_targets[*]}"
  # Configured with the installer only where its packages are there already (a developer's
  # machine): the demo installs none of them.
  BUILD_INSTALLER=AUTO bash "$root/tools/build.sh" "${demo_targets[@]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "the demo makes a private mount namespace: running it through sudo" >&2
    exec sudo -- bash "$root/tools/demo.sh"
  fi
  step "prepare a temporary tree for the private mount namespace"
  work=$(mktemp -d /tmp/sentrel-demo.XXXXXX)
  chmod 0755 "$work"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/usr-local" "$work/fixtures"
  # What the demo user runs must be reachable from a build inside a private directory.
  install -m 0755 "$root/build/test-fixtures/unsigned/fake-op" "$work/fixtures/op"
  install -m 0644 "$root/tools/demo_terminal.py" "$work/fixtures/demo_terminal.py"
  # The road names its own failing step; unshare names its own failure to start.
  unshare --mount --propagation private bash "$root/tools/demo.sh" --inside "$work" || exit $?
  exit 0
fi

# Inside the private namespace, as root.
step "make the temporary demo user"
work=$2
uid=4400
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
user=sntdemo
home=$work/home
mkdir -m 0700 "$home"
chown "$uid:$uid" "$home"
source "$root/tools/private_etc.sh"
mkdir "$work/etc-layers"
private_etc "$work/etc-layers"
etc_add passwd "$user:x:$uid:$uid:sentrel demo user:$home:/bin/sh"
etc_add group "$user:x:$uid:"
mount --bind "$work/usr-local" /usr/local

# The demo user's clean environment and identity: as_user COMMAND runs it as that user.
as_user_prefix=(env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" USER="$user" LOGNAME="$user" LANG=C.UTF-8
  setpriv --reuid="$uid" --regid="$uid" --clear-groups --)
as_user() { "${as_user_prefix[@]}" "$@"; }
say() { printf '\n$ %s\n' "$*"; }

step "install sentrel and sentrel-sign into /usr/local"
echo "As root: install sentrel and sentrel-sign into /usr/local (here the private tree)."
say "cmake --install build --component sentrel"
cmake --install "$root/build" --component sentrel

step "write the demo's token and the stand-in op's answer"
password='demo unlock password'
printf '%s\n' 'ops_demo_service_account_token' > "$work/token"
chmod 0644 "$work/token"
# The stand-in op prints what it is told to for an item (see sentrel/tests/fixtures/fake_op.cpp).
mkdir -m 0700 "$home/stand-in-op"
printf '%s' '{"stdout":"the-api-key-value\n"}' > "$home/stand-in-op/api.json"
cp "$work/fixtures/op" "$home/op.unsigned"
chown -R "$uid:$uid" "$home/stand-in-op" "$home/op.unsigned"

echo
echo "As the user $user: a signing key, and the stand-in op signed for op's team with it."
step "make a signing key (sentrel-sign keygen)"
say "sentrel-sign keygen ~/op-signing.key"
as_user sentrel-sign keygen "$home/op-signing.key"
step "sign the stand-in op (sentrel-sign sign)"
say "sentrel-sign sign ~/op-signing.key 2BUA8C4S2C ~/op.unsigned ~/op.signed"
as_user sentrel-sign sign "$home/op-signing.key" 2BUA8C4S2C "$home/op.unsigned" "$home/op.signed"

echo
echo "As root: the signed op, the anchors file, a first policy file, the frozen op copy and one allowed item."
step "install the signed op at /usr/local/bin/op"
say "install -m 0755 ~$user/op.signed /usr/local/bin/op"
install -m 0755 "$home/op.signed" /usr/local/bin/op
install -d -m 0755 /usr/local/etc/sentrel
step "write the anchors file (sentrel-sign public-key)"
say "sentrel-sign public-key ~$user/op-signing.key > /usr/local/etc/sentrel/code-signing-anchors"
sentrel-sign public-key "$home/op-signing.key" | tee /usr/local/etc/sentrel/code-signing-anchors
chmod 0644 /usr/local/etc/sentrel/code-signing-anchors
step "write the first policy file"
say "cat /usr/local/etc/sentrel/policy.json"
printf '%s\n' '{"_schema":"sentrel-policy.v1","vault":"Ops","field":"password","items":[]}' \
  | tee /usr/local/etc/sentrel/policy.json
chmod 0644 /usr/local/etc/sentrel/policy.json
step "freeze op (sentrel upgrade-op)"
say "sentrel upgrade-op --source /usr/local/bin/op --privileged"
sentrel upgrade-op --source /usr/local/bin/op --privileged
step "allow the item api (sentrel allow)"
say "sentrel allow api"
sentrel allow api

echo
echo "As the user $user: seal the token, start the daemon, unlock it at the terminal, read one item."
step "seal the token (sentrel provision)"
say "sentrel provision < token"
as_user python3 "$work/fixtures/demo_terminal.py" --stdin "$work/token" \
  --answer "New unlock password: =$password" --answer "Confirm            : =$password" -- sentrel provision
step "start the daemon (sentrel serve)"
say "sentrel serve &"
# Started directly (not through a function), so that $! is the daemon itself.
"${as_user_prefix[@]}" sentrel serve &
daemon=$!
trap 'kill "$daemon" 2>/dev/null || true' EXIT
# Until it answers; a serve that has ended (its message is above) will never answer.
for ((tenths = 0; ; tenths++)); do
  as_user sentrel status >/dev/null 2>&1 && break
  if ! kill -0 "$daemon" 2>/dev/null; then
    served=0
    wait "$daemon" || served=$?
    echo "demo: failed (exit $served) at the step: $current_step: sentrel serve ended without serving" >&2
    exit "$served"
  fi
  if ((tenths == 300)); then
    echo "demo: failed at the step: $current_step: sentrel serve did not answer within 30 seconds" >&2
    exit 1
  fi
  sleep 0.1
done
step "unlock the daemon (sentrel unlock)"
say "sentrel unlock"
as_user python3 "$work/fixtures/demo_terminal.py" --answer "Unlock password: =$password" -- sentrel unlock
step "read the item api (sentrel get)"
say "sentrel get api"
as_user sentrel get api
step "show the daemon's status (sentrel status)"
say "sentrel status"
as_user sentrel status
step "print the audit log"
say "cat ~/.sentrel/logs/sentrel-audit.jsonl"
cat "$home/.sentrel/logs/sentrel-audit.jsonl"
kill "$daemon"
wait "$daemon" 2>/dev/null || true
