#!/bin/sh
# Runs the kvfile cases of CASES (default /test/kvfile-cases) on the settings
# layout in place, laying out each case's files from SETUPS (default
# /test/kvsetups/SETUP/{config,factory}/), and prints one line per case:
#   @@ case NAME STATUS STDOUT-HEX STDERR-HEX FILES
# FILES: for each settings file its checksum or "absent", its mode and owner,
# then what /config holds.  The same script runs on the host in scripts/sandbox.
cases=${CASES:-/test/kvfile-cases}
setups=${SETUPS:-/test/kvsetups}
factory=/customer/wifi/webserver/www/cgi-bin
hex() { od -An -tx1 -v | tr -d ' \n'; }
files() {
	for f in cgi_config.bin net_config.bin; do
		if [ -e /config/$f ]; then
			printf '%s:%s:%s ' $f "$(sha256sum </config/$f | cut -c1-16)" "$(stat -c %a.%u.%g /config/$f)"
		else
			printf '%s:absent ' $f
		fi
	done
	printf '[%s]' "$(ls -A /config | tr '\n' ,)"
}
grep -v '^#' "$cases" | while IFS='|' read -r name setup rest; do
	[ -n "$name" ] || continue
	rm -f /config/* /config/.??* "$factory"/*
	cp -p "$setups/$setup/config/"* /config/ 2>/dev/null
	cp -p "$setups/$setup/factory/"* "$factory/" 2>/dev/null
	set --
	if [ -n "$rest" ]; then
		old=$IFS
		IFS='|'
		set -f
		for w in $rest; do
			case $w in
			\*[0-9]*) w=$(printf "%${w#\*}s" "" | tr ' ' x) ;;
			esac
			set -- "$@" "$w"
		done
		set +f
		IFS=$old
		# A trailing empty word is lost by the split above.
		case $rest in *\|) set -- "$@" "" ;; esac
	fi
	kvfile "$@" >/tmp/out 2>/tmp/err </dev/null
	st=$?
	echo "@@ case $name $st $(hex </tmp/out) $(hex </tmp/err) $(files)"
done
