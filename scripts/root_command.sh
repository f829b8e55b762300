# Sourced by the scripts that need root for a step: says how to run that step by hand, in the form
# that works on this machine (sudo where it is installed, su otherwise).
# print_root_command "WHAT" "COMMAND": "WHAT; run ... COMMAND" on stderr.
print_root_command() {
  local what=$1 command=$2
  echo "$what" >&2
  if command -v sudo > /dev/null; then
    # Every command of a chain needs its own sudo.
    echo "run:  sudo ${command//'&& '/'&& sudo '}" >&2
  else
    echo "run as root:  su -c '$command'" >&2
  fi
}
