#!/bin/sh
# One boot of a power-cut test: report the settings as this boot finds them,
# then (VM_LOOP=1) change them in a loop until the host cuts the power.
#
#   VM_SEED, VM_ROUND   choose the round's changes (the host computes the same)
#   VM_WORKLOAD         the loop's unit of work: a function workload_NAME below
#   VM_PRELOAD          a library preloaded into kvfile (the negative control)
#
# Report lines, read by tests/device/powercut:
#   @@ before NAMES          what /config holds before any command of this boot
#   @@ first TEXT            what the first command printed ("kvfile get 1
#                            ssid", never changed)
#   @@ after-first NAMES     what /config holds after it
#   @@ crc T TEXT            what "kvfile crc T" printed (standard error too)
#   @@ show T TEXT           each line "kvfile show T" printed (standard error too)
#   @@ link T TARGET         where /customer/wifi/... points
#   @@ stat T MODE UID GID TYPE   of the file in /config
#   @@ hex T BYTES           the file in /config, in hex
#   @@ config NAMES          what /config holds after those commands
#   @@ loop                  the loop begins
#   @@ done I                unit I of the loop has returned
names="cgi_config.bin net_config.bin"
name_of() { if [ "$1" = 0 ]; then echo cgi_config.bin; else echo net_config.bin; fi; }

echo "@@ before $(ls -A /config | tr '\n' ' ')"
first=$(kvfile get 1 ssid 2>&1)
echo "@@ first $first" | tr '\n' ' '
echo
echo "@@ after-first $(ls -A /config | tr '\n' ' ')"
for t in 0 1; do
	n=$(name_of $t)
	kvfile crc $t 2>&1 | sed "s/^/@@ crc $t /"
	kvfile show $t 2>&1 | sed "s/^/@@ show $t /"
	echo "@@ link $t $(readlink /customer/wifi/$n)"
	echo "@@ stat $t $(stat -c '%a %u %g %F' /config/$n 2>&1)"
	od -An -tx1 -v /config/$n 2>/dev/null | tr -s ' \n' '  ' | sed "s/^/@@ hex $t/"
	echo
done
echo "@@ config $(ls -A /config | tr '\n' ' ')"
[ "${VM_LOOP:-0}" = 1 ] || exit 0

# The changes: a linear congruential sequence from seed and round, as the host
# computes it.  Twelve names over both files; one change in five a del.
x=$((VM_SEED * 1000 + VM_ROUND))
next() {
	x=$(((x * 1103515245 + 12345) % 2147483648))
	k=$((x % 12)) t=$(((x >> 4) % 2)) op=$(((x >> 8) % 5))
}
run() {
	if [ -n "$VM_PRELOAD" ]; then LD_PRELOAD=$VM_PRELOAD kvfile "$@"; else kvfile "$@"; fi
}

# One unit: one set or del.
workload_set() {
	next
	if [ $op = 0 ]; then
		run del $t key$k x
	else
		run set $t key$k "r${VM_ROUND}u$1"
	fi
}

# One unit: one batch of three changes to one file, as a web form saves them.
# The lines are made first: a loop in a pipeline would run in a subshell and
# lose the sequence's state.
workload_batch() {
	next
	bt=$t lines=
	for j in 1 2 3; do
		next
		if [ $op = 0 ]; then
			lines="${lines}del key$k
"
		else
			lines="${lines}set key$k=r${VM_ROUND}u${1}c$j
"
		fi
	done
	printf '%s' "$lines" | run batch $bt
}

echo "@@ loop"
i=1
while :; do
	"workload_${VM_WORKLOAD:-set}" $i >/dev/null 2>&1
	echo "@@ done $i"
	i=$((i + 1))
done
