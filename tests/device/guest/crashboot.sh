#!/bin/sh
# One boot for tests/device/crashstates: each crash state that the host chose
# to boot lies on /dev/vda, one medium after the other.  Each is mounted as
# the device's boot mounts its disk (the kernel recovers the journal), its
# files reported as they are found, then given to kvfile as the device's next
# commands would: a file missing or at most 9 bytes long to the restore
# (update), then a crc (which rebuilds a file whose checksum is wrong: the
# CGI file's before its rebuild), a set, a get and a crc of each file.
#
#   VM_STATES     how many media /dev/vda holds
#   VM_STATESIZE  the size of each, in bytes
#   VM_STATEOPTS  their mount options
#
# Report lines, for each state K:
#   @@ found K STATE      as tests/device/crashstates.cpp writes a judged state,
#                         its lines joined by '|'
#   @@ nomount K          the kernel would not mount it
#   @@ repair K T TEXT    what the restore of file T printed
#   @@ get K T TEXT       what "kvfile get T boot_check" printed after the set
#   @@ crc K T TEXT       what "kvfile crc T" printed then
#   @@ after K NAMES      what /config holds after those commands
name_of() { if [ "$1" = 0 ]; then echo cgi_config.bin; else echo net_config.bin; fi; }
while read -r m; do
	insmod "/modules/$m" 2>/dev/null
done </modules/loop.order
i=0
while [ ! -b /dev/loop0 ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
[ -b /dev/loop0 ] || { echo "@@ fatal no loop device"; exit 1; }

found() {
	out=
	for t in 0 1; do
		f=/config/$(name_of $t)
		if [ -f "$f" ]; then
			out="$out$t:$(stat -c '%a %u %g %s' "$f") $(od -An -tx1 -v "$f" | tr -d ' \n')|"
		else
			out="$out$t:missing|"
		fi
	done
	echo "${out}config:$(ls -A /config | LC_ALL=C sort | sed 's/^/ /' | tr -d '\n')"
}

k=0
while [ $k -lt "$VM_STATES" ]; do
	losetup -o $((k * VM_STATESIZE)) /dev/loop0 /dev/vda || { echo "@@ fatal losetup of state $k"; exit 1; }
	if mount -t ext4 ${VM_STATEOPTS:+-o "$VM_STATEOPTS"} /dev/loop0 /mnt/disk 2>/dev/null; then
		mount --bind /mnt/disk/customer /customer
		mount --bind /mnt/disk/config /config
		echo "@@ found $k $(found)"
		for t in 0 1; do
			f=/config/$(name_of $t)
			if [ ! -f "$f" ] || [ "$(stat -c %s "$f")" -le 9 ]; then
				echo "@@ repair $k $t $(kvfile update $t 2>&1 | tr '\n' ' ')"
			fi
			kvfile crc $t >/dev/null 2>&1
			kvfile set $t boot_check "$k" >/dev/null 2>&1
			echo "@@ get $k $t $(kvfile get $t boot_check 2>&1 | tr '\n' ' ')"
			echo "@@ crc $k $t $(kvfile crc $t 2>&1 | tr '\n' ' ')"
		done
		echo "@@ after $k $(ls -A /config | LC_ALL=C sort | tr '\n' ' ')"
		umount /config /customer /mnt/disk
	else
		echo "@@ nomount $k"
	fi
	losetup -d /dev/loop0
	k=$((k + 1))
done
echo "@@ booted $k"
