# SPDX-License-Identifier: MIT
# For test scripts that run simboard as a background job of their own shell
# (its pid in $simboard_pid): sourced, not run.

# Still running (an ended child that is not yet reaped does not count).
simboard_running() { jobs -rp | grep -qx "$simboard_pid"; }

# Powers the board off as Ctrl-C would, then kills it if it lingers past 10 s.
end_simboard() {
  if [ -n "$simboard_pid" ] && simboard_running; then
    kill -INT "$simboard_pid" 2>/dev/null || true
    for _ in $(seq 100); do simboard_running || break; sleep 0.1; done
    kill -KILL "$simboard_pid" 2>/dev/null || true
    wait "$simboard_pid" 2>/dev/null || true
  fi
}
