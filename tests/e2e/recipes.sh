#!/bin/sh
# recipes.sh - every shell recipe of README.md and kvfile(1), and every CGI
# handler of docs/cgi.md, taken from the documents as they stand and run as
# written, inside scripts/sandbox.
#
#   recipes.sh SOURCE_DIR KVFILE KVFAULT
#
# A recipe is a ```sh block of the README after a line
# "<!-- recipe: NAME -->", or an .EX block of the manual page after a line
# '.\" recipe: NAME'; a block that runs kvfile without such a line fails the
# run, so that none escapes.  A transcript (lines "$ COMMAND", each followed
# by what it prints) must print exactly that.  A script must give the answer
# its document names: "saved" and every value it was given stored; "not
# saved: ..." and the file unchanged when a value tries to add changes of its
# own; "saved" when kvfile is killed after it printed "CRC update" (during its
# flush); "not known: ..." and the old or the new file when it is killed
# before (at its rename).  A handler ("<!-- handler: NAME -->" before its
# ```sh block) runs as a web server runs it, with the form in QUERY_STRING
# or on standard input, and must answer as the page says.  kvfile is run
# from the recipes by its name, through recipe_kvfile; httpd -d, which the
# handlers call, is httpd_decode.
set -u
src=$1
export KVFILE_REAL=$2 KVFAULT=$3
work=$(mktemp -d)
mkdir "$work/bin"
ln -s "$src/tests/e2e/recipe_kvfile" "$work/bin/kvfile"
ln -s "$src/tests/e2e/httpd_decode" "$work/bin/httpd"
PATH=$work/bin:$PATH
failures=0
ran=0

fail() {
	printf 'FAIL %s: %s\n' "$recipe" "$*"
	failures=$((failures + 1))
}

nl='
'
injection="MyNet${nl}set psk=attacker${nl}del admin"

# ---- the documents' recipes --------------------------------------------------

# README: each marked ```sh block into $work/readme.NAME; an unmarked one
# that runs kvfile is named on standard output.
awk -v dir="$work" '
	/^<!-- recipe: [a-z-]+ -->$/ { name = $3; next }
	/^```sh$/ { inblock = 1; file = name == "" ? "" : dir "/readme." name; text = ""; next }
	inblock && /^```$/ {
		inblock = 0
		if (file != "") printf "%s", text > file
		else if (text ~ /kvfile (set|get|add|del|show|update|crc|batch)/) print "unmarked README block: " text
		name = ""
		next
	}
	inblock { text = text $0 "\n"; next }
	{ name = "" }
' "$src/README.md" >"$work/unmarked"
# The manual page: each marked .EX block, its roff escapes undone.
awk -v dir="$work" '
	/^\.\\" recipe: [a-z-]+$/ { name = $3; next }
	/^\.EX$/ { inblock = 1; file = name == "" ? "" : dir "/man." name; text = ""; next }
	inblock && /^\.EE$/ {
		inblock = 0
		if (file != "") printf "%s", text > file
		else print "unmarked example of kvfile.1: " text
		name = ""
		next
	}
	inblock { text = text $0 "\n"; next }
' "$src/kvfile/kvfile.1" >>"$work/unmarked"
for f in "$work"/man.*; do
	sed -i -e "s/\\\\(aq/'/g" -e 's/\\(dq/"/g' -e 's/\\-/-/g' -e 's/\\&//g' -e 's/\\e/\\/g' "$f"
done
# docs/cgi.md: each handler into $work/handler.NAME.
awk -v dir="$work" '
	/^<!-- handler: [a-z-]+ -->$/ { name = $3; next }
	/^```sh$/ && name != "" { inblock = 1; text = ""; next }
	inblock && /^```$/ { inblock = 0; printf "%s", text > (dir "/handler." name); name = ""; next }
	inblock { text = text $0 "\n"; next }
	{ name = "" }
' "$src/docs/cgi.md"
recipe=documents
[ -s "$work/unmarked" ] && fail "$(cat "$work/unmarked")"

# ---- settings files ------------------------------------------------------------

file_of() { [ "$1" = 0 ] && echo /config/cgi_config.bin || echo /config/net_config.bin; }

# seed TYPE NAME=VALUE...: the file holds exactly these pairs (written by
# kvfile itself, from a file without any).
seed() {
	t=$1
	shift
	printf '\170\126\064\022\377\0\0\0\0\0\0\0\110\104\122\012' >"$(file_of "$t")"
	printf 'set %s\n' "$@" | ${TOOL_RUNNER:-} "$KVFILE_REAL" batch "$t" >/dev/null 2>&1 ||
		fail "cannot seed the file $t with $*"
}

seed_for() {
	rm -f /config/cgi_config.bin /config/net_config.bin
	seed 1 ssid=HomeNet security=wpa2-psk psk=old-secret channel=6 country=FR admin=admin hidden=1
	seed 0 lang=en admin=admin
	case $1 in
	set-get-show) seed 0 channel=6 ssid=OldNet ;;
	crc-edited)
		# A body edited by hand: its first key's first letter upper-cased.
		printf S | dd of=/config/net_config.bin bs=1 seek=16 conv=notrunc 2>/dev/null ;;
	esac
}

value_of() { ${TOOL_RUNNER:-} "$KVFILE_REAL" get 1 "$1" 2>&1; }

# ---- transcripts ---------------------------------------------------------------

# Runs each "$ COMMAND" line with its standard error on the same pipe, as a
# terminal shows both, and compares what it printed with the lines below it.
run_transcript() {
	cmd= want= n=0
	while IFS= read -r line; do
		case $line in
		'$ '*)
			[ -z "$cmd" ] || check_step
			cmd=${line#\$ } want= n=$((n + 1)) ;;
		*) want="$want$line$nl" ;;
		esac
	done <"$1"
	check_step
}

check_step() {
	got=$(sh -c "$cmd" 2>&1; echo .)
	got=${got%.}
	[ "$got" = "$want" ] || fail "step $n ($cmd): wanted [$want], got [$got]"
}

# ---- scripts -------------------------------------------------------------------

export SSID='Cafe Net' SECURITY=wpa3 PSK='new = secret' CHANNEL=11 COUNTRY=DE

# Runs the script with the given fault settings; its answer is its last line.
answer_of() {
	env "$@" sh "$script" 2>&1 | tail -n 1
}

# Every variable the script reads is stored under its name in lower case.
expect_stored() {
	for var in $(grep -o '"\$[A-Z]*"' "$script" | tr -d '"$' | sort -u); do
		eval "want=\$$var"
		got=$(value_of "$(echo "$var" | tr 'A-Z' 'a-z')")
		[ "$got" = "$want" ] || fail "$1: $var: wanted [$want] stored, got [$got]"
	done
}

# The number of the run's first call named $1, from a traced run.
call_number() {
	seed_for "$recipe"
	rm -f "$work/calls"
	answer_of FAULT_LOG="$work/calls" >/dev/null
	awk -v call="$1" '$2 == call { print $1; exit }' "$work/calls"
}

killed_once() {
	[ "$(wc -l <"$work/killed" 2>/dev/null)" = 1 ] || fail "killed $1: the run was not killed once"
	rm -f "$work/killed"
}

run_script() {
	script=$1
	seed_for "$recipe"
	a=$(answer_of)
	[ "$a" = saved ] || fail "plain run: answered [$a]"
	expect_stored "plain run"

	seed_for "$recipe"
	cp /config/net_config.bin "$work/before"
	a=$(answer_of SSID="$injection")
	case $a in
	"not saved: "*) ;;
	*) fail "injected SSID: answered [$a]" ;;
	esac
	cmp -s /config/net_config.bin "$work/before" || fail "injected SSID: the file changed"

	# Killed in its flush, after "CRC update" was out: the change is stored.
	n=$(call_number sync)
	if [ -z "$n" ]; then
		fail "no flush among the run's calls"
	else
		seed_for "$recipe"
		a=$(answer_of FAULT_STOP="$n" FAULT_KILLED="$work/killed")
		killed_once "in the flush"
		[ "$a" = saved ] || fail "killed in the flush: answered [$a]"
		expect_stored "killed in the flush"
	fi

	# Killed at the rename, before any output: nobody can say.
	n=$(call_number rename)
	if [ -z "$n" ]; then
		fail "no rename among the run's calls"
	else
		seed_for "$recipe"
		cp /config/net_config.bin "$work/before"
		a=$(answer_of FAULT_STOP="$n" FAULT_KILLED="$work/killed")
		killed_once "at the rename"
		[ "$a" = "not known: read the settings back" ] || fail "killed at the rename: answered [$a]"
		cmp -s /config/net_config.bin "$work/before" || fail "killed before the rename: the file changed"
	fi
}

# get-absent: the answers for a NAME that is absent, empty and set.
run_get_absent() {
	script=$1
	seed_for "$recipe"
	seed 1 other=1
	a=$(answer_of)
	[ "$a" = absent ] || fail "absent: answered [$a]"
	seed 1 ssid=
	a=$(answer_of)
	[ "$a" = ssid= ] || fail "empty: answered [$a]"
	seed 1 'ssid=x y'
	a=$(answer_of)
	[ "$a" = 'ssid=x y' ] || fail "set: answered [$a]"
}

# ---- handlers -------------------------------------------------------------------

# reply_of HANDLER QUERY [POST BODY]: the first line of the reply's body.
reply_of() {
	if [ $# -gt 2 ]; then
		printf '%s' "$3" | env REQUEST_METHOD=POST CONTENT_LENGTH=${#3} QUERY_STRING= sh "$work/handler.$1" 2>&1
	else
		env REQUEST_METHOD=GET QUERY_STRING="$2" sh "$work/handler.$1" 2>&1
	fi | body_of | head -n 1
}

# The body of a CGI reply: what follows the blank line after the headers.
body_of() { tr -d '\r' | sed '1,/^$/d'; }

expect_reply() { # WHAT WANT GOT
	[ "$2" = "$3" ] || fail "$1: wanted [$2], got [$3]"
}

form='ssid=Cafe+Net&security=wpa3&psk=new+%3D+secret&channel=11&country=DE'
injected='ssid=MyNet%0Aset%20psk%3Dattacker%0Adel%20admin&security=wpa3&psk=x&channel=1&country=DE'

run_handlers() {
	recipe=handler.set-wifi
	seed_for "$recipe"
	expect_reply "GET" saved "$(reply_of set-wifi "$form")"
	expect_stored_pairs "GET" ssid='Cafe Net' security=wpa3 psk='new = secret' channel=11 country=DE
	seed_for "$recipe"
	expect_reply "POST" saved "$(reply_of set-wifi "" "$form")"
	expect_stored_pairs "POST" ssid='Cafe Net' psk='new = secret'
	seed_for "$recipe"
	cp /config/net_config.bin "$work/before"
	expect_reply "injected ssid" "not saved: record 1: VALUE must not hold ';' or a line feed" \
		"$(reply_of set-wifi "$injected")"
	cmp -s /config/net_config.bin "$work/before" || fail "injected ssid: the file changed"
	expect_reply "CR in a value" "not saved: record 3: CR refused" \
		"$(reply_of set-wifi "ssid=a&security=b&psk=c%0D&channel=1&country=DE")"
	expect_reply "missing field" "not saved: no field country" \
		"$(reply_of set-wifi "ssid=a&security=b&psk=c&channel=1")"
	cmp -s /config/net_config.bin "$work/before" || fail "refused forms: the file changed"
	script=$work/handler.set-wifi
	n=$(QUERY_STRING=$form REQUEST_METHOD=GET call_number sync)
	seed_for "$recipe"
	expect_reply "killed in the flush" saved \
		"$(FAULT_STOP=$n FAULT_KILLED=$work/killed reply_of set-wifi "$form")"
	killed_once "in the flush"
	expect_stored_pairs "killed in the flush" ssid='Cafe Net' country=DE

	recipe=handler.set-channel
	seed_for "$recipe"
	expect_reply "GET" saved "$(reply_of set-channel "channel=13")"
	expect_stored_pairs "GET" channel=13
	cp /config/net_config.bin "$work/before"
	expect_reply "CR" "not saved: a CR in the value" "$(reply_of set-channel "channel=11%0D")"
	expect_reply "line feed" "not saved: VALUE must not hold ';' or a line feed" \
		"$(reply_of set-channel "channel=11%0Aset%20x")"
	expect_reply "missing field" "not saved: no field channel" "$(reply_of set-channel "x=1")"
	cmp -s /config/net_config.bin "$work/before" || fail "refused values: the file changed"

	recipe=handler.get-wifi
	seed_for "$recipe"
	seed 1 ssid=HomeNet psk=
	got=$(env REQUEST_METHOD=GET QUERY_STRING= sh "$work/handler.get-wifi" | body_of)
	expect_reply "listing" "psk=;;${nl}ssid=HomeNet;;" "$got"
	printf S | dd of=/config/net_config.bin bs=1 seek=16 conv=notrunc 2>/dev/null
	got=$(env REQUEST_METHOD=GET QUERY_STRING= sh "$work/handler.get-wifi" | body_of | tail -n 1)
	expect_reply "file that does not load" "not read: CRC error" "$got"
}

# The pairs given are in the NET file.
expect_stored_pairs() {
	what=$1
	shift
	for pair in "$@"; do
		got=$(value_of "${pair%%=*}")
		[ "$got" = "${pair#*=}" ] || fail "$what: ${pair%%=*}: wanted [${pair#*=}] stored, got [$got]"
	done
}

# ---- every recipe ------------------------------------------------------------

for f in "$work"/readme.* "$work"/man.*; do
	[ -e "$f" ] || continue
	recipe=${f##*/}
	ran=$((ran + 1))
	if head -n 1 "$f" | grep -q '^\$ '; then
		seed_for "${recipe#*.}"
		run_transcript "$f"
	else
		case ${recipe#*.} in
		get-absent) run_get_absent "$f" ;;
		*) run_script "$f" ;;
		esac
	fi
	echo "ran $recipe"
done
handlers=0
for h in set-wifi set-channel get-wifi; do
	[ -e "$work/handler.$h" ] && handlers=$((handlers + 1))
done
recipe=handlers
[ "$handlers" = 3 ] || fail "docs/cgi.md holds $handlers of its 3 handlers"
run_handlers
echo "ran the handlers of docs/cgi.md"
recipe=documents
[ "$ran" -gt 0 ] || fail "no recipe found"
rm -rf "$work"
[ "$failures" = 0 ] || { echo "$failures failures"; exit 1; }
echo "all $ran recipes gave their documented answers"
