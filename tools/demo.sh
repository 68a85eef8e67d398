#!/usr/bin/env bash
# Installs what the broker needs where it is missing, builds what the demo runs, and runs the
# road of one `get` with the real commands: sentrel and sentrel-sign installed by
# `cmake --install` in a private mount namespace (a temporary tree over /usr/local and a
# temporary demo user), the stand-in for op signed with the installed signing tool under a key
# made for the demo, and passwords typed at a pseudo-terminal. Nothing on the machine changes;
# everything goes when the script ends.
set -Eeuo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
trap 'echo "demo: failed (exit $?): $BASH_COMMAND" >&2' ERR

# sentrel (signed at link time), the signing tool, and the stand-in op unsigned.
demo_targets=(sentrel sentrel_sign sentrel_fixture_fake_op)

if [[ "${1:-}" != --inside ]]; then
  bash "$root/tools/install-deps.sh" --broker
  echo "demo: building ${demo_targets[*]}"
  # Configured with the installer only where its packages are there already (a developer's
  # machine): the demo installs none of them.
  BUILD_INSTALLER=AUTO bash "$root/tools/build.sh" "${demo_targets[@]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "the demo makes a private mount namespace: running it through sudo" >&2
    exec sudo -- bash "$root/tools/demo.sh"
  fi
  work=$(mktemp -d /tmp/sentrel-demo.XXXXXX)
  chmod 0755 "$work"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/usr-local" "$work/fixtures"
  # What the demo user runs must be reachable from a build inside a private directory.
  install -m 0755 "$root/build/test-fixtures/unsigned/fake-op" "$work/fixtures/op"
  install -m 0644 "$root/tools/demo_terminal.py" "$work/fixtures/demo_terminal.py"
  unshare --mount --propagation private bash "$root/tools/demo.sh" --inside "$work"
  exit $?
fi

# Inside the private namespace, as root.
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

echo "As root: install sentrel and sentrel-sign into /usr/local (here the private tree)."
say "cmake --install build --component sentrel"
cmake --install "$root/build" --component sentrel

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
say "sentrel-sign keygen ~/op-signing.key"
as_user sentrel-sign keygen "$home/op-signing.key"
say "sentrel-sign sign ~/op-signing.key 2BUA8C4S2C ~/op.unsigned ~/op.signed"
as_user sentrel-sign sign "$home/op-signing.key" 2BUA8C4S2C "$home/op.unsigned" "$home/op.signed"

echo
echo "As root: the signed op, the anchors file, a first policy file, the frozen op copy and one allowed item."
say "install -m 0755 ~$user/op.signed /usr/local/bin/op"
install -m 0755 "$home/op.signed" /usr/local/bin/op
install -d -m 0755 /usr/local/etc/sentrel
say "sentrel-sign public-key ~$user/op-signing.key > /usr/local/etc/sentrel/code-signing-anchors"
sentrel-sign public-key "$home/op-signing.key" | tee /usr/local/etc/sentrel/code-signing-anchors
chmod 0644 /usr/local/etc/sentrel/code-signing-anchors
say "cat /usr/local/etc/sentrel/policy.json"
printf '%s\n' '{"_schema":"sentrel-policy.v1","vault":"Ops","field":"password","items":[]}' \
  | tee /usr/local/etc/sentrel/policy.json
chmod 0644 /usr/local/etc/sentrel/policy.json
say "sentrel upgrade-op --source /usr/local/bin/op --privileged"
sentrel upgrade-op --source /usr/local/bin/op --privileged
say "sentrel allow api"
sentrel allow api

echo
echo "As the user $user: seal the token, start the daemon, unlock it at the terminal, read one item."
say "sentrel provision < token"
as_user python3 "$work/fixtures/demo_terminal.py" --stdin "$work/token" \
  --answer "New unlock password: =$password" --answer "Confirm            : =$password" -- sentrel provision
say "sentrel serve &"
# Started directly (not through a function), so that $! is the daemon itself.
"${as_user_prefix[@]}" sentrel serve &
daemon=$!
trap 'kill "$daemon" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [[ -S "$home/.sentrel/run/sentrel.sock" ]] && break; sleep 0.1; done
say "sentrel unlock"
as_user python3 "$work/fixtures/demo_terminal.py" --answer "Unlock password: =$password" -- sentrel unlock
say "sentrel get api"
as_user sentrel get api
say "sentrel status"
as_user sentrel status
say "cat ~/.sentrel/logs/sentrel-audit.jsonl"
cat "$home/.sentrel/logs/sentrel-audit.jsonl"
kill "$daemon"
wait "$daemon" 2>/dev/null || true
