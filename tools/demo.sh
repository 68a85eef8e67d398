#!/usr/bin/env bash
# Installs what is missing, builds, and runs the road of one `get` with the real commands: the
# installed, signed sentrel in a private mount namespace (a temporary tree over /usr/local and a
# temporary demo user), the build's signed stand-in for op, and passwords typed at a
# pseudo-terminal. Nothing on the machine changes; everything goes when the script ends.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [[ "${1:-}" != --inside ]]; then
  bash "$root/tools/install-deps.sh"
  bash "$root/tools/build.sh" >/dev/null
  if [[ $(id -u) -ne 0 ]]; then
    echo "the demo makes a private mount namespace: running it through sudo" >&2
    exec sudo -- bash "$root/tools/demo.sh"
  fi
  work=$(mktemp -d /tmp/sentrel-demo.XXXXXX)
  chmod 0755 "$work"
  trap 'rm -rf "$work"' EXIT
  # What the demo user runs must be reachable from a build inside a private directory.
  mkdir -p "$work/usr-local/bin" "$work/usr-local/etc/sentrel" "$work/usr-local/libexec" "$work/fixtures"
  install -m 0755 "$root/build/sentrel/sentrel" "$work/usr-local/bin/sentrel"
  install -m 0755 "$root/build/test-fixtures/op/signed" "$work/fixtures/op"
  install -m 0644 "$root/tools/demo_terminal.py" "$work/fixtures/demo_terminal.py"
  awk '$1 == "public" {print $2}' "$root/build/test-fixtures/keys/anchor.key" \
    > "$work/usr-local/etc/sentrel/code-signing-anchors"
  chmod 0644 "$work/usr-local/etc/sentrel/code-signing-anchors"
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
{ cat /etc/passwd; echo "$user:x:$uid:$uid:sentrel demo user:$home:/bin/sh"; } > "$work/passwd"
{ cat /etc/group; echo "$user:x:$uid:"; } > "$work/group"
mount --bind "$work/usr-local" /usr/local
mount --bind "$work/passwd" /etc/passwd
mount --bind "$work/group" /etc/group

# The demo user's clean environment and identity: as_user COMMAND runs it as that user.
as_user_prefix=(env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" USER="$user" LOGNAME="$user" LANG=C.UTF-8
  setpriv --reuid="$uid" --regid="$uid" --clear-groups --)
as_user() { "${as_user_prefix[@]}" "$@"; }
say() { printf '\n$ %s\n' "$*"; }

password='demo unlock password'
printf '%s\n' 'ops_demo_service_account_token' > "$work/token"
chmod 0644 "$work/token"
# The stand-in op prints what it is told to for an item (see sentrel/tests/fixtures/fake_op.cpp).
mkdir -m 0700 "$home/stand-in-op"
printf '%s' '{"stdout":"the-api-key-value\n"}' > "$home/stand-in-op/api.json"
chown -R "$uid:$uid" "$home/stand-in-op"
cp "$work/fixtures/op" /usr/local/bin/op

echo "As root: a first policy file, the frozen op copy and one allowed item."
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
