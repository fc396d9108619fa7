#!/usr/bin/env bash
# Checks scripts/sandbox itself: the layout it lays out, that nothing inside
# reaches the host, the options, the exit status and the clean-up.  Run as
# root, it checks everything a second time as the user nobody.
#   sandbox_test.sh SANDBOX
set -uo pipefail
sandbox=$(realpath "$1")
failures=0
fail() { printf 'FAIL (%s): %s\n' "$(id -un)" "$*"; failures=$((failures + 1)); }
expect() { # expect WHAT WANT GOT
	[[ $2 == "$3" ]] || fail "$1: wanted $(printf %q "$2"), got $(printf %q "$3")"
}

checks() {
	local work probe out rc
	work=$(mktemp -d /tmp/sandbox-test.XXXXXX) && chmod 0755 "$work"
	export TMPDIR=$work/tmp
	mkdir -p "$TMPDIR" "$work/seed/config" "$work/seed/factory" "$work/save" "$work/rw" "$work/ro"
	printf 'cgi' >"$work/seed/config/cgi_config.bin"
	printf 'factory-net' >"$work/seed/factory/net_config.bin"
	probe=sandbox-probe.$$

	"$sandbox" -- /bin/sh -c 'exit 7'
	expect "exit status" 7 $?

	out=$("$sandbox" -- /bin/sh -c '
		readlink /customer/wifi/cgi_config.bin /customer/wifi/net_config.bin
		[ -z "$(ls -A /config)$(ls -A /customer/wifi/webserver/www/cgi-bin)" ] && echo copies empty
		for m in /customer /config /tmp /dev/shm; do echo "$m $(stat -f -c %T "$m")"; done
		touch /usr/probe 2>/dev/null && echo /usr writable
		touch /etc/probe 2>/dev/null && echo /etc writable
		[ -r /proc/self/status ] && [ -c /dev/null ] && echo proc dev ok')
	expect "layout" "/config/cgi_config.bin
/config/net_config.bin
copies empty
/customer tmpfs
/config tmpfs
/tmp tmpfs
/dev/shm tmpfs
proc dev ok" "$out"

	"$sandbox" -- /bin/sh -c "mkdir -p /config/d /customer/d; touch /config/$probe /customer/$probe /dev/shm/$probe /tmp/$probe"
	for p in /config/$probe /customer/$probe /dev/shm/$probe /tmp/$probe; do
		[[ ! -e $p ]] || { fail "$p reached the host"; rm -f "$p"; }
	done

	out=$("$sandbox" --seed "$work/seed" --save "$work/save" -- /bin/sh -c '
		cat /customer/wifi/cgi_config.bin; echo
		cat /customer/wifi/webserver/www/cgi-bin/net_config.bin; echo
		[ -e /customer/wifi/net_config.bin ] || echo no net file
		printf new >/config/net_config.bin')
	expect "seed" "cgi
factory-net
no net file" "$out"
	expect "save net" new "$(cat "$work/save/config/net_config.bin")"
	expect "save link" /config/net_config.bin "$(readlink "$work/save/customer/wifi/net_config.bin")"
	expect "save factory" factory-net "$(cat "$work/save/customer/wifi/webserver/www/cgi-bin/net_config.bin")"

	out=$("$sandbox" --bind "$work/rw" --ro-bind "$work/ro" -- /bin/sh -c "
		cd '$work/rw' && pwd && touch file && echo rw ok
		touch '$work/ro/file' 2>/dev/null || echo ro refused")
	expect "binds" "$work/rw
rw ok
ro refused" "$out"
	[[ -e $work/rw/file ]] || fail "a write to --bind did not reach the host"

	out=$("$sandbox" --shm-ro -- /bin/sh -c 'touch /dev/shm/x 2>/dev/null || echo shm refused')
	expect "--shm-ro" "shm refused" "$out"

	"$sandbox" --bogus -- true 2>/dev/null
	expect "unknown option" 125 $?

	expect "temp roots left behind" "" "$(ls -A "$TMPDIR")"
	rm -rf "$work"
}

checks
if ((EUID == 0)) && [[ ${SANDBOX_TEST_NESTED-} == "" ]]; then
	# The checkout may lie in a directory that nobody cannot enter (a clone
	# made with mktemp -d, say): nobody runs copies of both scripts.
	copies=$(mktemp -d /tmp/sandbox-test-scripts.XXXXXX) && chmod 0755 "$copies"
	cp "$sandbox" "$copies/sandbox" && cp "$(realpath "$0")" "$copies/sandbox_test.sh"
	SANDBOX_TEST_NESTED=1 setpriv --reuid=65534 --regid=65534 --clear-groups -- \
		"$BASH" "$copies/sandbox_test.sh" "$copies/sandbox"
	(($? == 0)) || failures=$((failures + 1))
	rm -rf "$copies"
fi
((failures == 0)) && echo "sandbox: all checks passed as $(id -un)"
exit $((failures != 0))
