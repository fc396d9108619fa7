#!/usr/bin/env bash
# libc_alone.sh PROGRAM... - each program needs the C library alone at run
# time: no libstdc++, no libgcc_s, nothing else that the device may lack.
# The program's own interpreter (the dynamic loader) is accepted too: it is
# always on the device, and with the stack protector on armhf the guard
# variable lives there, so such a build lists it beside libc.so.6.
# READELF names the readelf to use (default: readelf).
set -euo pipefail
readelf=${READELF:-readelf}
(($#)) || { echo "usage: libc_alone.sh PROGRAM..." >&2; exit 2; }
status=0
for program in "$@"; do
	if ! dynamic=$("$readelf" -d -W "$program") || ! headers=$("$readelf" -l -W "$program"); then
		echo "$program: $readelf cannot read it" >&2
		status=1
		continue
	fi
	interp=$(sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p' <<<"$headers")
	needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
	libc=no extra=()
	while IFS= read -r lib; do
		if [[ $lib == libc.so.6 ]]; then
			libc=yes
		elif [[ -z $interp || $lib != "${interp##*/}" ]]; then
			extra+=("$lib")
		fi
	done <<<"$needed"
	if [[ $libc == no ]] || ((${#extra[@]})); then
		echo "$program needs [$(tr '\n' ' ' <<<"$needed")], expected libc.so.6 alone (and its loader ${interp:-none})" >&2
		status=1
	else
		echo "$program: libc.so.6$([[ -n $interp && $needed == *"${interp##*/}"* ]] && echo " and ${interp##*/}")"
	fi
done
exit $status
