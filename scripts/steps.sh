# Sourced by the scripts that run in steps: `step NAME` prints how long the
# previous step took, then the next header (`== $step_prefix NAME`); `step ""`
# closes the last one.
step_start=$SECONDS
step() {
  [ -n "${step_name:-}" ] && echo "   ($step_name: $((SECONDS - step_start)) s)"
  step_name=$1
  step_start=$SECONDS
  [ -n "$1" ] && echo "== ${step_prefix:-}$1"
  return 0
}
