#!/usr/bin/env bash
# An agent as a CI job runs it, with real processes throughout: a job started
# with nothing but its token in the environment (env -i) submits a login with
# agent-add, a human unlock accepts it and says so, the job reads the password
# with agent-get --raw and hands it to a child with agent-run. The child
# prints a hash of its variable; the password is in no process's command line
# (read from /proc while the child runs), in neither's output and not in the
# child's environment under the token's name. The audit log holds a record
# of every step.
#
# Usage: agent_automation_test.sh TARNU_CLI
set -euo pipefail

cli=$1
work=$(mktemp -d)
trap 'touch "$work/looked" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
export TZ=UTC
unset TARNU_AGENT_KEY
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

master='correct horse battery staple'
# A password and a username a line parser trips over.
secret='pa55): w0rd with spaces'
human() { printf '%s\n' "$master" | "$cli" "$@"; }

printf '%s\nhunter2\n' "$master" | "$cli" add --service github --username alice >/dev/null 2>&1
token=$(human agent-enroll --agent-id ci-bot --scopes 'write,get:registry' --expires-days 7 2>/dev/null | tail -n1)
case "$token" in tnag1.ci-bot.*) ;; *) fail "no token from agent-enroll: $token"; exit 1 ;; esac

# The child: the hash of its variable, its pid for the test to look at its
# command line and environment, then it waits until the test has looked.
cat >child.sh <<'EOF'
#!/bin/sh
printf '%s' "$TARNU_SECRET" | sha256sum | cut -d' ' -f1
echo $$ >child.pid
i=0
while [ ! -e looked ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
exit 7
EOF
chmod +x child.sh

# The job: what a CI system runs, with an empty environment but the token.
cat >job.sh <<'EOF'
#!/bin/sh
set -e
printf '%s\n' "$SUBMIT" | "$CLI" agent-add --service registry --username 'ci): bot' --url https://registry.example/v2 >submit.out 2>submit.err
"$CLI" agent-add --service artifacts --generate --len 20 >generated.out 2>generated.err
EOF
chmod +x job.sh
env -i PATH="$PATH" CLI="$cli" SUBMIT="$secret" TARNU_AGENT_KEY="$token" ./job.sh || fail "the submitting job failed"
[ "$(cat submit.out)" = "💾 Submitted registry (ci): bot) for review — it joins the vault at the next human unlock." ] ||
  fail "agent-add said: $(cat submit.out) $(cat submit.err)"
generated=$(sed -n 's/^✨ Generated: //p' generated.out)
[ ${#generated} -eq 20 ] || fail "no generated password of 20 characters: $(cat generated.out)"

# The human's next unlock accepts both and says so, one line for the agent.
human list >list.out 2>list.err || fail "list failed: $(cat list.err)"
sed 's/^Enter Master Password: //' list.err |
  grep -qxF "ℹ️  Accepted 2 entries from agent ci-bot: registry (ci): bot), artifacts ()" ||
  fail "no accept line: $(cat list.err)"
grep -q '^- registry  user=ci): bot' list.out || fail "registry not in the vault: $(cat list.out)"
# A second unlock has nothing new to say.
human list >/dev/null 2>list2.err
grep -q 'Accepted' list2.err && fail "a second unlock repeats the accept line: $(cat list2.err)"

# The job reads the password exactly, whatever the username holds.
got=$(env -i PATH="$PATH" TARNU_AGENT_KEY="$token" "$cli" agent-get --service registry --raw)
[ "$got" = "$secret" ] || fail "agent-get --raw gave: $got"
env -i PATH="$PATH" TARNU_AGENT_KEY="$token" "$cli" agent-get --service registry --raw >raw.out
[ "$(wc -l <raw.out)" -eq 1 ] || fail "agent-get --raw printed more than one line"

# agent-run: the child gets the password in its environment only.
env -i PATH="$PATH" TARNU_AGENT_KEY="$token" TARNU_SECRET=stale "$cli" agent-run --service registry -- ./child.sh \
  >run.out 2>run.err &
runner=$!
for _ in $(seq 1 200); do [ -s child.pid ] && break; sleep 0.05; done
child=$(cat child.pid 2>/dev/null || true)
if [ -z "$child" ]; then
  fail "the child never started: $(cat run.err)"
else
  tr '\0' '\n' <"/proc/$child/cmdline" >child.cmdline
  tr '\0' '\n' <"/proc/$runner/cmdline" >runner.cmdline
  tr '\0' '\n' <"/proc/$child/environ" >child.environ
  grep -qF "$secret" child.cmdline && fail "the password is on the child's command line"
  grep -qF "$secret" runner.cmdline && fail "the password is on agent-run's command line"
  grep -qxF "./child.sh" child.cmdline || fail "not the child's command line: $(cat child.cmdline)"
  grep -qxF "TARNU_SECRET=$secret" child.environ || fail "the child's TARNU_SECRET is not the password"
  [ "$(grep -c '^TARNU_SECRET=' child.environ)" -eq 1 ] || fail "the child has more than one TARNU_SECRET"
  grep -q '^TARNU_AGENT_KEY=' child.environ && fail "the child inherited TARNU_AGENT_KEY"
fi
touch looked
status=0
wait "$runner" || status=$?
[ "$status" -eq 7 ] || fail "agent-run ended with $status, not the child's 7: $(cat run.err)"
expected=$(printf '%s' "$secret" | sha256sum | cut -d' ' -f1)
[ "$(cat run.out)" = "$expected" ] || fail "the child's hash: $(cat run.out), expected $expected"
grep -qF "$secret" run.out run.err && fail "the password reached agent-run's output"

# A child ended by a signal: 128 + its number.
status=0
env -i PATH="$PATH" TARNU_AGENT_KEY="$token" "$cli" agent-run --service registry -- sh -c 'kill -TERM $$' || status=$?
[ "$status" -eq 143 ] || fail "a child killed by SIGTERM gave $status, not 143"

# Every step is in the audit log, the use of the password naming the command.
human agent-audit >audit.out 2>/dev/null || fail "agent-audit failed: $(cat audit.out)"
for line in 'ci-bot  add registry  allow' 'ci-bot  add artifacts  allow' 'ci-bot  get registry  allow' \
            'ci-bot  get registry  allow (agent-run: ./child.sh)' 'ci-bot  get registry  allow (agent-run: sh)'; do
  grep -qF -- "$line" audit.out || fail "no audit record '$line'"
done
grep -q '^Chain: OK' audit.out || fail "audit chain: $(tail -n1 audit.out)"
grep -qF "$secret" audit.out vault.tarnu.audit.jsonl && fail "the password is in the audit log"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
