#!/bin/sh
# man_pages.sh PAGE... - render each manual page as man(1) shows it and fail
# on any formatter warning, on a rendered line wider than the 80 columns it
# is rendered for, and (where mandoc is installed) on anything mandoc's
# linter warns about.
set -u
status=0
for page in "$@"; do
	name=${page##*/}
	out=$(mktemp) err=$(mktemp)
	# man-db picks groff and its preprocessors; -ww makes groff report every
	# warning it has.
	LC_ALL=C.UTF-8 MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings=w -E UTF-8 -P cat -l "$page" >"$out" 2>"$err"
	rc=$?
	groff -man -Tutf8 -ww -z "$page" 2>>"$err"
	if command -v mandoc >/dev/null; then
		mandoc -Tlint -Wwarning "$page" >>"$err" 2>&1
	fi
	if [ "$rc" -ne 0 ] || [ -s "$err" ] || [ ! -s "$out" ]; then
		echo "$name: man exited $rc, or warnings:"
		cat "$err"
		status=1
	fi
	width=$(LC_ALL=C.UTF-8 wc -L <"$out")
	if [ "$width" -gt 80 ]; then
		echo "$name: rendered $width columns wide, more than 80:"
		LC_ALL=C.UTF-8 grep -n '.\{81\}' "$out"
		status=1
	fi
	rm -f "$out" "$err"
done
exit $status
