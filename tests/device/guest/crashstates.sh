#!/bin/sh
# One boot for tests/device/crashstates: each command that the crash states
# are enumerated for runs once, on the settings as the one before left them,
# between two reads of marks that tell the block server to record its
# requests (tests/device/blockserver.cpp).  What a command needs first (a file
# removed, cut or with a wrong checksum) is done and synced before its mark.
#
#   VM_MARKS    the byte offset of the marks on /dev/vda (past the file system)
#   VM_PRELOAD  a library preloaded into each command (a control)
#
# Report lines: "@@ command I NAME", then "@@ status I RC" when it has run.
step=$((256 * 1024))
mark() {
	echo 3 >/proc/sys/vm/drop_caches
	dd if=/dev/vda of=/dev/null bs=512 count=1 skip=$(((VM_MARKS + $1 * step) / 512)) 2>/dev/null
}
i=0
# one NAME SETUP COMMAND...: SETUP is a shell command run before the first mark.
one() {
	name=$1 setup=$2
	shift 2
	eval "$setup"
	sync
	echo "@@ command $i $name"
	mark $((2 * i))
	if [ -n "${VM_PRELOAD:-}" ]; then LD_PRELOAD=$VM_PRELOAD "$@"; else "$@"; fi >/dev/null 2>&1
	rc=$?
	sync
	mark $((2 * i + 1))
	echo "@@ status $i $rc"
	i=$((i + 1))
}
badcrc() { printf '\377' | dd of=/config/cgi_config.bin bs=1 seek=4 count=1 conv=notrunc 2>/dev/null; }
one set : kvfile set 1 ssid crash-set
one set-new : kvfile set 1 key0 a-new-pair
one del : kvfile del 1 key0 x
one batch : sh -c 'printf "set key1=b1\0set ssid=batch\0del dhcp_mode\0end\0" | kvfile batch -z 1'
one update : kvfile update 1
one cgi-rebuild badcrc kvfile set 0 web_port 8080
one restore-missing 'rm -f /config/net_config.bin' kvfile update 1
one restore-near-empty 'head -c 3 /config/net_config.bin >/tmp/cut; cat /tmp/cut >/config/net_config.bin' kvfile update 1
echo "@@ commands $i"
