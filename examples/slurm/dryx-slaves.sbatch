#!/usr/bin/env bash
# Render slaves on a cluster's nodes: a job array whose every task runs one dryx-slave on the node
# it lands on. Each slave announces itself to the coordinator (SLAVEHELLO at start), so the
# coordinator needs no call and may sit on another subnet than the nodes; its console's
# `wait-slaves N` waits until they are in. Cancelling the array ends the slaves.
#
#   sbatch --array=0-7 --exclusive examples/slurm/dryx-slaves.sbatch COORDINATOR [SLAVE OPTION...]
#
# COORDINATOR is the coordinator's listening address (its --bind) or a host name that resolves
# to it. The options after it go to dryx-slave as they are (--cache DIR, --ping-interval S, ...).
# One task a node is the usual shape (--exclusive, or --ntasks-per-node=1 with enough
# --cpus-per-task): every slave serves on port 14640 of its address, so two tasks on one node
# need an address each (DRYX_FIRST_ADDRESS).
#
# Environment (sbatch passes the submitter's on):
#   DRYX_SLAVE          the program (default: dryx-slave on PATH)
#   DRYX_THREADS        rows rendered in parallel (default: one for each CPU this task may run
#                       on, at most 64)
#   DRYX_POWER          the power every task announces (default: 100 for each thread, the
#                       slave's own power for one)
#   DRYX_FIRST_ADDRESS  serve on this address plus the task's place in the array (the first
#                       task on it, the next one on the address after it, ...), for several
#                       tasks on one node; by default each slave serves on its node's first
#                       non-loopback address
#SBATCH --job-name=dryx-slaves
#SBATCH --ntasks=1
set -euo pipefail

die() {
  echo "dryx-slaves: $*" >&2
  exit 2
}

coordinator=${1:-}
[ -n "$coordinator" ] || die "usage: sbatch --array=0-N dryx-slaves.sbatch COORDINATOR [SLAVE OPTION...]"
shift

# The slave takes dotted addresses only; a host name is resolved here, on the node.
if [[ ! "$coordinator" =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  resolved=$(getent ahostsv4 "$coordinator" | awk 'NR == 1 { print $1 }')
  [ -n "$resolved" ] || die "cannot resolve the coordinator $coordinator to an IPv4 address"
  coordinator=$resolved
fi

cpus=$(nproc)
threads=${DRYX_THREADS:-$((cpus > 64 ? 64 : cpus))}
power=${DRYX_POWER:-$((100 * threads))}

# The task's place in the array: 0 for the first task, whatever numbers the array uses.
place=$((${SLURM_ARRAY_TASK_ID:-0} - ${SLURM_ARRAY_TASK_MIN:-0}))
address=()
if [ -n "${DRYX_FIRST_ADDRESS:-}" ]; then
  IFS=. read -r a b c d <<<"$DRYX_FIRST_ADDRESS"
  last=$((d + place))
  [ "$last" -le 254 ] || die "DRYX_FIRST_ADDRESS $DRYX_FIRST_ADDRESS leaves no address for task $place"
  address=(--address "$a.$b.$c.$last")
fi

echo "dryx-slaves: task ${SLURM_ARRAY_JOB_ID:-?}_${SLURM_ARRAY_TASK_ID:-?} on $(hostname):" \
  "power $power, $threads threads, announcing to $coordinator"
# exec: the slave is the task itself, so scancel's signal reaches it and ends it.
exec "${DRYX_SLAVE:-dryx-slave}" "${address[@]}" --power "$power" --threads "$threads" \
  --coordinator "$coordinator" "$@"
