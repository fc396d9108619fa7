#!/bin/sh
# One boot for tests/device/cgi-board: busybox httpd serves the handlers that
# the host put in the device's cgi-bin, on the network card that qemu joins
# to a port on the host's loopback, while a loop here kills handlers and the
# kvfile runs they start with SIGKILL at random moments.  The host's request
# for /cgi-bin/board-stop (the bed's own handler, written here) ends the
# load; then the store is checked as the next user would find it.
#
#   VM_HANDLERS   the handlers the host laid out, comma-separated
#   VM_KILLMS     the longest pause between two kills, in milliseconds
#   VM_SEED       seeds the killer's choices
#   VM_HELPERS    1: kill a handler's helper processes too, not only the
#                 handler and its kvfile runs
#   VM_BREAK      lostack: the harness broken on purpose, for its control:
#                 kvfile's place taken by a script that acknowledges every
#                 set without storing it and stores only a batch's first record
#
# Report lines:
#   @@ serving               httpd answers; the host may start its clients
#   @@ kills H K L I         SIGKILLs sent to handlers (H) and to kvfile runs (K)
#                            in L looks, I of which found none running
#   @@ left N                processes of handlers and kvfile still running a
#                            while after the stop (none, normally)
#   @@ show TEXT             each line "kvfile show 1" printed after the load
#   @@ crc T TEXT            what "kvfile crc T" printed then, for both files
#   @@ config NAMES          what /config holds then
#   @@ final TEXT            what a set and a get of board_final printed, each
#                            run bounded by 60 s
www=/customer/wifi/webserver/www
cgi=$www/cgi-bin
while read -r m; do
	insmod "/modules/$m" 2>/dev/null
done </modules/net.order
i=0
while [ ! -e /sys/class/net/eth0 ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
ifconfig lo 127.0.0.1 up
# qemu's user network: the guest is 10.0.2.15; nothing outside qemu is reached
# (restrict=on), only the host's forwarded port reaches in.
ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up || { echo "@@ fatal no network card"; exit 1; }
for h in $(echo "$VM_HANDLERS" | tr ',' ' '); do
	[ -x "$cgi/$h" ] || { echo "@@ fatal handler $h is not in $cgi"; exit 1; }
done
if [ "${VM_BREAK:-}" = lostack ]; then
	mv /usr/bin/kvfile /usr/bin/kvfile.real
	cat >/usr/bin/kvfile <<'LIE'
#!/bin/sh
case $1 in
set) echo "CRC update" >&2; exit 0 ;;
batch) { tr '\0' '\n' | head -n 1 | tr '\n' '\0'; printf 'end\0'; } | exec /usr/bin/kvfile.real "$@" ;;
esac
exec /usr/bin/kvfile.real "$@"
LIE
	chmod 0755 /usr/bin/kvfile
fi
cat >"$cgi/board-stop" <<'STOP'
#!/bin/sh
: >/tmp/board-stop
printf 'Content-Type: text/plain\r\n\r\nstopping\n'
STOP
chmod 0755 "$cgi/board-stop"
httpd -p 80 -h "$www" || { echo "@@ fatal httpd did not start"; exit 1; }
i=0
until wget -q -O /dev/null http://127.0.0.1/cgi-bin/board-stop?probe 2>/dev/null; do
	i=$((i + 1))
	[ $i -lt 50 ] || { echo "@@ fatal httpd does not answer"; exit 1; }
	sleep 0.1
done
rm -f /tmp/board-stop
echo "@@ serving"

# The processes to kill: each handler (started in cgi-bin by the httpd that
# serves its connection) and each kvfile run that a handler started; with
# VM_HELPERS=1 every other process of a handler too (its subshells, httpd -d
# decoding a field), board-stop aside.
victims() {
	ls -l /proc/[0-9]*/cwd 2>/dev/null | sed -n "s|.* /proc/\([0-9]*\)/cwd -> $cgi\$|\1|p" |
		while read -r p; do
			read -r comm <"/proc/$p/comm" 2>/dev/null || continue
			read -r _ _ _ ppid _ <"/proc/$p/stat" 2>/dev/null || continue
			case $comm in
			board-stop) ;;
			kvfile) echo "k $p" ;;
			*)
				read -r pcomm <"/proc/$ppid/comm" 2>/dev/null
				[ "$pcomm" = httpd ] || [ "${VM_HELPERS:-0}" = 1 ] && echo "h $p"
				;;
			esac
		done
}
# Ahead of the handlers, which keep the board's one CPU busy: a kill lands
# when its pause ends, not when the load lets the loop run.
renice -n -15 -p $$ >/dev/null 2>&1
RANDOM=${VM_SEED:-1}
hk=0 kk=0 looks=0 idle=0
while [ ! -e /tmp/board-stop ]; do
	usleep $((RANDOM * 1000 % (${VM_KILLMS:-1000} * 1000) + 1000))
	looks=$((looks + 1))
	v=$(victims)
	n=$(echo "$v" | grep -c .)
	[ "$n" -gt 0 ] || { idle=$((idle + 1)); continue; }
	# shellcheck disable=SC2046
	set -- $(echo "$v" | sed -n "$((RANDOM % n + 1))p")
	if kill -9 "$2" 2>/dev/null; then
		if [ "$1" = h ]; then hk=$((hk + 1)); else kk=$((kk + 1)); fi
	fi
done
echo "@@ kills $hk $kk $looks $idle"
i=0
while [ -n "$(victims)" ] && [ $i -lt 300 ]; do sleep 0.2; i=$((i + 1)); done
echo "@@ left $(victims | wc -l)"
kvfile show 1 2>&1 | sed 's/^/@@ show /'
for t in 0 1; do echo "@@ crc $t $(kvfile crc $t 2>&1 | tr '\n' ' ')"; done
echo "@@ config $(ls -A /config | tr '\n' ' ')"
echo "@@ final $(timeout 60 kvfile set 1 board_final 1 2>&1 | tr '\n' ' ')/$(timeout 60 kvfile get 1 board_final 2>&1 | tr '\n' ' ')"
