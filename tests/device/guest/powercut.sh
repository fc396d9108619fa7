#!/bin/sh
# One boot of a power-cut test: report the settings as this boot finds them,
# then (VM_LOOP=1) change them in a loop until the host cuts the power.
#
#   VM_SEED, VM_ROUND   choose the round's changes (the host computes the same)
#   VM_WORKLOAD         the loop's unit of work: a function workload_NAME below
#   VM_PRELOAD          a library preloaded into kvfile (the negative control)
#
# Report lines, read by tests/device/powercut:
#   @@ mark TEXT             what the last boot synced to the medium before its
#                            loop ("SEED ROUND"), "none" on a new medium
#   @@ before NAMES          what /config holds before any command of this boot
#   @@ size T BYTES          the size of each file then, or "missing"
#   @@ repair T CMD: TEXT    (workload restore) a file found missing or at most
#                            9 bytes long, given to CMD before the first command;
#                            TEXT is what it printed
#   @@ first TEXT            what the first command printed ("kvfile get 1
#                            ssid", never changed)
#   @@ after-first NAMES     what /config holds after it
#   @@ crc T TEXT            what "kvfile crc T" printed (standard error too)
#   @@ show T TEXT           each line "kvfile show T" printed (standard error too)
#   @@ link T TARGET         where /customer/wifi/... points
#   @@ stat T MODE UID GID TYPE   of the file in /config
#   @@ hex T BYTES           the file in /config, in hex (none when it is missing)
#   @@ config NAMES          what /config holds after those commands
#   @@ loop                  the loop begins
#   @@ damaged I removed     (workload restore) unit I's damage is on the medium,
#   @@ damaged I cut N MODE UID GID   the file removed, or replaced by its first
#                            N bytes with that mode and owner; its restore begins
#   @@ reported I TEXT       a line in which unit I's kvfile reported that it
#                            could not commit a change
#   @@ done I                unit I of the loop has returned
names="cgi_config.bin net_config.bin"
name_of() { if [ "$1" = 0 ]; then echo cgi_config.bin; else echo net_config.bin; fi; }

# The damage step's file, left by a cut before its rename.
rm -f /config/.damage.tmp
echo "@@ mark $(cat /mnt/disk/boot-mark 2>/dev/null || echo none)"
echo "@@ before $(ls -A /config | tr '\n' ' ')"
for t in 0 1; do
	f=/config/$(name_of $t)
	if [ -e "$f" ]; then echo "@@ size $t $(stat -c %s "$f")"; else echo "@@ size $t missing"; fi
done
# The restore workload's cut may leave a file missing or damaged, which one of
# the commands that restore it must bring back: update, crc (for a file that is
# there) or get of the CGI file, chosen by round and file.
if [ "${VM_WORKLOAD:-}" = restore ]; then
	for t in 0 1; do
		f=/config/$(name_of $t)
		if [ -e "$f" ] && [ "$(stat -c %s "$f")" -gt 9 ]; then continue; fi
		c=$(((VM_ROUND + t) % 3))
		if [ $c = 2 ] && [ $t = 0 ]; then
			cmd="get 0 web_user"
		elif [ $c != 0 ] && [ -e "$f" ]; then
			cmd="crc $t"
		else
			cmd="update $t"
		fi
		# shellcheck disable=SC2086
		echo "@@ repair $t $cmd: $(kvfile $cmd 2>&1 | tr '\n' ' ')"
	done
fi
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
	echo "@@ hex $t$(od -An -tx1 -v /config/$n 2>/dev/null | tr -s ' \n' '  ')"
done
echo "@@ config $(ls -A /config | tr '\n' ' ')"
[ "${VM_LOOP:-0}" = 1 ] || exit 0
# The next boot must find this, or the medium did not keep what was synced.
echo "$VM_SEED $VM_ROUND" >/mnt/disk/boot-mark
sync

# The changes: a linear congruential sequence from seed and round, as the host
# computes it.  Twelve names over both files; one change in five a del.
x=$((VM_SEED * 1000 + VM_ROUND))
next() {
	x=$(((x * 1103515245 + 12345) % 2147483648))
	k=$((x % 12)) t=$(((x >> 4) % 2)) op=$(((x >> 8) % 5)) m=$(((x >> 12) % 3))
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

# One unit: damage one file as a failing flash or a careless tool would (remove
# it, or cut it to at most 9 bytes), put that on the medium, then let kvfile
# restore it from its factory copy: update, crc (when the file is there) or
# get of the CGI file.  The cut file is written beside, synced and renamed over
# the file, so that a power cut leaves the old file or the cut one, never a
# torn cut (in /config itself: across the bind mount, mv would copy); it gets one of three owners and modes (never what cp or a new file
# gives), which the restore must keep.  The restore's rm -f and cp -f run in
# the shell and flush nothing; kvfile then rebuilds and commits.
cut_mode() {
	case $1 in
	0) echo "640 1000 1000" ;;
	1) echo "600 1000 1000" ;;
	*) echo "660 1001 1002" ;;
	esac
}
workload_restore() {
	next
	f=/config/$(name_of $t)
	if [ $((k % 4)) = 0 ]; then
		rm -f "$f"
		sync
		echo "@@ damaged $1 removed" >&3
	else
		set -- "$1" $(cut_mode $m)
		head -c $((k % 10)) "$f" >/config/.damage.tmp
		chown "$3:$4" /config/.damage.tmp
		chmod "$2" /config/.damage.tmp
		sync
		mv /config/.damage.tmp "$f"
		sync
		echo "@@ damaged $1 cut $((k % 10)) $2 $3 $4" >&3
	fi
	if [ $op -ge 2 ] && [ $op -le 3 ] && [ -e "$f" ]; then
		run crc $t
	elif [ $op = 4 ] && [ $t = 0 ]; then
		run get 0 web_user
	else
		run update $t
	fi
}

exec 3>&1
echo "@@ loop"
i=1
while :; do
	"workload_${VM_WORKLOAD:-set}" $i >/dev/null 2>/tmp/unit.err
	grep 'error occurred: kvfile_commit' /tmp/unit.err | sed "s/^/@@ reported $i /"
	echo "@@ done $i"
	i=$((i + 1))
done
