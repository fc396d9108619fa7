# Checks for the guest's test jobs: each prints "ok - NAME" or "not ok - NAME"
# with what differed; the host counts them.

failures=0
pass() { echo "ok - $1"; }
flunk() {
	echo "not ok - $1"
	shift
	for l in "$@"; do echo "#   $l"; done
	failures=$((failures + 1))
}

# expect NAME RC EXPECTED-STDOUT CMD [ARG]...: CMD's exit status and its whole
# standard output (standard error too, for tools that print there) compared.
expect() {
	name=$1 rc=$2 want=$3
	shift 3
	got=$("$@" 2>&1)
	st=$?
	if [ "$st" = "$rc" ] && [ "$got" = "$want" ]; then
		pass "$name"
	else
		flunk "$name" "command: $*" "status $st, wanted $rc" "output: $(echo "$got" | head -5 | tr '\n' '|')" \
			"wanted: $(echo "$want" | head -5 | tr '\n' '|')"
	fi
}

# expect_rc NAME RC PREFIX CMD...: the exit status, and the output begins with PREFIX.
expect_rc() {
	name=$1 rc=$2 prefix=$3
	shift 3
	got=$("$@" 2>&1)
	st=$?
	case $got in
	"$prefix"*) [ "$st" = "$rc" ] && { pass "$name"; return; } ;;
	esac
	flunk "$name" "command: $*" "status $st, wanted $rc" "output: $(echo "$got" | head -3 | tr '\n' '|')" \
		"wanted output beginning: $prefix"
}

finish() {
	echo "@@ failures $failures"
	[ "$failures" = 0 ]
}
