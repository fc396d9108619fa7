# bench-common.sh - what scripts/bench and scripts/bench-armhf-counts share.
# Sourced by both; run on its own it does nothing.
# shellcheck shell=bash disable=SC2034  # the variables are the sourcing scripts'
#
# The armhf counts pass from bench-armhf-counts to bench through $arm_counts,
# one row a line in table order: ID, count, shown text, tab-separated.

clean_path=/usr/sbin:/usr/bin:/sbin:/bin

# Inside the sandbox.
W=/tmp/bench                        # tmpfs, like /config
net=/customer/wifi/net_config.bin   # TYPE 1, a symlink to /config/net_config.bin
arm_counts=$W/arm.counts

declare -A shown   # the text each row is shown with, by id
declare -A air     # the armhf counts, by id
arm_ids=()         # the armhf rows in table order

die() {
	echo "bench: $*" >&2
	exit 1
}

ratio() {
	awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'
}

# The same to three places: what a target is judged on, so that a ratio just
# over its limit is not rounded down onto it.
ratio3() {
	awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else printf "-" }'
}

# Reads the armhf rows that bench-armhf-counts measure wrote.
load_arm_counts() {
	local id n text
	[[ -f $arm_counts ]] || die "no armhf counts in $arm_counts"
	arm_ids=()
	while IFS=$'\t' read -r id n text; do
		arm_ids+=("$id")
		air[$id]=$n
		shown[$id]=$text
	done <"$arm_counts"
}
