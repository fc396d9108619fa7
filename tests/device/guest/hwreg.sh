#!/bin/sh
# hwreg on the emulated board: the installed armhf programs under their four
# names, through the real /dev/mem and the kdrv test module, against qemu's
# PL061 GPIO (0x09030000) and PL031 RTC (0x09010000).
#   VM_PASS=relaxed   booted with iomem=relaxed: registers, cross-checks, refusals
#   VM_PASS=strict    booted without: windows claimed by drivers cannot be mapped
#   VM_HARDENING=1    also check the messages of the hardened start-up and parsing
. /test/lib.sh
P=/sys/module/kdrv/parameters
window() { echo "$1" >$P/win_base; echo "$2" >$P/win_len; echo "${3:-0}" >$P/refuse; }
gpio=0x09030000 rtc=0x09010000

# A window that the kernel will not map: the run fails at start-up, silently
# today, with the reason once the hardening lands.
unmappable() {
	if [ "${VM_HARDENING:-0}" = 1 ]; then
		expect "$1" 255 "can't map the register window: $2" hwreg_r 0 0
	else
		expect "$1" 255 "" hwreg_r 0 0
	fi
}

# The PL061's bank 7: reserved cells read 0, the last eight hold its identification.
dump7() {
	w=$1 z=$2
	echo "BANK:0x0007"
	for i in 00 08 10 18 20 28 30 38 40 48 50 58 60 68 70; do
		echo "$i: $z $z $z $z $z $z $z $z "
	done
	printf "78: 0x%0${w}X 0x%0${w}X 0x%0${w}X 0x%0${w}X 0x%0${w}X 0x%0${w}X 0x%0${w}X 0x%0${w}X \n" \
		0x61 0x10 0x04 0x00 0x0D 0xF0 0x05 0xB1
}

if [ "$VM_PASS" = strict ]; then
	window $gpio 0x1000
	unmappable "PL061, claimed by its driver, without iomem=relaxed" "Operation not permitted"
	window $rtc 0x1000
	unmappable "PL031, claimed by its driver, without iomem=relaxed" "Operation not permitted"
	window 0x40000000 0x1000
	unmappable "RAM" "Operation not permitted"
	finish
	exit
fi

window $gpio 0x1000
expect "hwregx32_r 7: PL061 identification" 0 "$(dump7 8 0x00000000)" hwregx32_r 7
expect "hwreg_r 7: PL061 identification, 16 bits" 0 "$(dump7 4 0x0000)" hwreg_r 7
expect "hwregx32_r 7 7F: last identification cell" 0 "BANK:0x0007 16bit-offset 0x7F
0x000000B1" hwregx32_r 7 7F
expect "hwreg_r 0 3F8: offset past its bank reaches the same cell" 0 "BANK:0x0000 16bit-offset 0x3F8
0x0061" hwreg_r 0 3F8

# GPIODIR (byte 0x400: bank 2, offset 0) is eight bits wide and reads back what is written.
expect "hwreg_w 2 0 FF: GPIODIR" 0 "BANK:0x0002 16bit-offset 0x00
0x00FF" hwreg_w 2 0 FF
expect "hwreg_r 2 0 reads it back" 0 "BANK:0x0002 16bit-offset 0x00
0x00FF" hwreg_r 2 0
expect "hwreg_w 2 0 1A5: low 16 bits written, 8 bits held" 0 "BANK:0x0002 16bit-offset 0x00
0x00A5" hwreg_w 2 0 1A5
expect "hwregx32_w 2 0 FFFFFFFF" 0 "BANK:0x0002 16bit-offset 0x00
0x000000FF" hwregx32_w 2 0 FFFFFFFF
expect "hwregx32_w 2 0 5A" 0 "BANK:0x0002 16bit-offset 0x00
0x0000005A" hwregx32_w 2 0 5A
expect "hwregx32_r 2 0 reads it back" 0 "BANK:0x0002 16bit-offset 0x00
0x0000005A" hwregx32_r 2 0
expect "hwreg_w 2 0 0: GPIODIR back to inputs" 0 "BANK:0x0002 16bit-offset 0x00
0x0000" hwreg_w 2 0 0

# The four names and the README's other statuses.
expect "hwreg (no known name): argument error" 0 "argument error" hwreg 7
expect "hwreg_r without arguments does nothing" 0 "" hwreg_r
expect "hwregx32_w with two arguments does nothing" 0 "" hwregx32_w 2 0

# The kernel's GPIO driver as an independent client of the same registers.
chip=
for c in /sys/class/gpio/gpiochip*; do
	case $(cat "$c/label") in *9030000*) chip=$c ;; esac
done
if [ -z "$chip" ]; then
	flunk "the PL061 as a gpiochip in /sys/class/gpio" "labels: $(cat /sys/class/gpio/gpiochip*/label)"
else
	n=$(($(cat "$chip/base") + 0))
	echo $n >/sys/class/gpio/export
	g=/sys/class/gpio/gpio$n
	echo out >$g/direction
	echo 1 >$g/value
	dir=$(hwreg_r 2 0 | tail -1) data=$(hwreg_r 0 FF | tail -1)
	if [ $((dir & 1)) = 1 ] && [ $((data & 1)) = 1 ]; then pass "line 0 output, high: GPIODIR and GPIODATA bit 0 set"
	else flunk "line 0 output, high: GPIODIR and GPIODATA bit 0 set" "GPIODIR $dir GPIODATA $data"; fi
	echo 0 >$g/value
	dir=$(hwreg_r 2 0 | tail -1) data=$(hwreg_r 0 FF | tail -1)
	if [ $((dir & 1)) = 1 ] && [ $((data & 1)) = 0 ]; then pass "line 0 output, low: GPIODATA bit 0 clear"
	else flunk "line 0 output, low: GPIODATA bit 0 clear" "GPIODIR $dir GPIODATA $data"; fi
	hwreg_w 0 FF 1 >/dev/null
	v=$(cat $g/value)
	if [ "$v" = 1 ]; then pass "hwreg_w 0 FF 1: the kernel reads the line high"
	else flunk "hwreg_w 0 FF 1: the kernel reads the line high" "value $v"; fi
	echo in >$g/direction
	dir=$(hwreg_r 2 0 | tail -1)
	if [ $((dir & 1)) = 0 ]; then pass "line 0 input again: GPIODIR bit 0 clear"
	else flunk "line 0 input again: GPIODIR bit 0 clear" "GPIODIR $dir"; fi
	echo $n >/sys/class/gpio/unexport
fi

# Outside the window the tool refuses before touching the bus (a SIGBUS would be 135).
expect_rc "hwregx32_r 8: the bank after the window" 1 "out of window" hwregx32_r 8
expect_rc "hwreg_r 7 80: the cell after the window" 1 "out of window" hwreg_r 7 80
expect_rc "hwregx32_w 0 400 1" 1 "out of window" hwregx32_w 0 400 1
expect_rc "hwreg_r -1: a negative bank" 1 "out of window" hwreg_r -1
expect_rc "hwreg_r 0 -1: a negative offset" 1 "out of window" hwreg_r 0 -1
window $gpio 0x200
expect_rc "a one-bank window: hwreg_r 1" 1 "out of window" hwreg_r 1
expect_rc "a one-bank window: hwreg_r 0 7F, its last cell" 0 "BANK:0x0000 16bit-offset 0x7F
0x" hwreg_r 0 7F

if [ "${VM_HARDENING:-0}" = 1 ]; then
	window $gpio 0x1000
	expect "hwreg_r 7 zz: not hexadecimal" 1 "not a hexadecimal number: zz" hwreg_r 7 zz
	expect "hwreg_w 2 0 12g: not hexadecimal" 1 "not a hexadecimal number: 12g" hwreg_w 2 0 12g
fi

# The PL031's data register counts seconds, as the kernel's RTC driver sees them.
window $rtc 0x1000
rtc_check() {
	r=$(hwregx32_r 0 0 | tail -1)
	k=$(cat /sys/class/rtc/rtc0/since_epoch)
	d=$((r - k))
	if [ $d -ge -2 ] && [ $d -le 2 ]; then pass "PL031 seconds $1 match since_epoch"
	else flunk "PL031 seconds $1 match since_epoch" "hwreg $r ($((r))), kernel $k"; fi
}
rtc_check "(first read)"
first=$(($(hwregx32_r 0 0 | tail -1)))
sleep 3
rtc_check "(three seconds later)"
second=$(($(hwregx32_r 0 0 | tail -1)))
if [ $((second - first)) -ge 2 ] && [ $((second - first)) -le 8 ]; then pass "PL031 advanced by about 3 s"
else flunk "PL031 advanced by about 3 s" "$first then $second"; fi

# Start-up failures.
window $gpio 0x1000 1
expect "a window request that the driver refuses" 255 "DMEM request failed!!" hwreg_r 7
window 0x40000000 0x1000
unmappable "a window over RAM" "Operation not permitted"
window $gpio 0
unmappable "an empty window" "the driver reported length 0"
# A window that does not start on a page: its pages are mapped, and it is
# addressed inside them.  GPIODIR (0x400) is cell 0 of a window that starts there.
window 0x09030400 0x200
if [ "${VM_HARDENING:-0}" = 1 ]; then
	expect "an unaligned window: hwreg_w 0 0 A5 writes GPIODIR" 0 "BANK:0x0000 16bit-offset 0x00
0x00A5" hwreg_w 0 0 A5
	window $gpio 0x1000
	expect "... and GPIODIR reads back through an aligned window" 0 "BANK:0x0002 16bit-offset 0x00
0x00A5" hwreg_r 2 0
	hwreg_w 2 0 0 >/dev/null
else
	unmappable "an unaligned window" "Invalid argument"
fi
# A window 2 bytes past a multiple of 4: its 32-bit registers are refused,
# with their physical address, before the bus is touched; its 16-bit ones
# are reached (0x402, the upper half of GPIODIR's cell, reads 0).  No
# register of an odd window can be reached.  The emulated board itself does
# not fault on an unaligned access to device memory (it splits it into
# aligned ones), so only the refusals show here.
window 0x09030402 0x200
expect "a window at 0x09030402: hwregx32_r 0 0 refused" 1 "unaligned 32-bit access: address 0x9030402" hwregx32_r 0 0
expect "... hwregx32_w 0 1 5A refused" 1 "unaligned 32-bit access: address 0x9030406" hwregx32_w 0 1 5A
expect "... hwregx32_r 0, a dump, refused" 1 "unaligned 32-bit access: address 0x9030402" hwregx32_r 0
expect "... hwreg_r 0 0 reads 16 bits" 0 "BANK:0x0000 16bit-offset 0x00
0x0000" hwreg_r 0 0
window 0x09030401 0x200
expect "an odd window: hwreg_r 0 0 refused" 1 "unaligned 16-bit access: address 0x9030401" hwreg_r 0 0
expect "... hwreg_w 0 7F 1 refused" 1 "unaligned 16-bit access: address 0x90305FD" hwreg_w 0 7F 1
expect "... hwregx32_r 0 0 refused" 1 "unaligned 32-bit access: address 0x9030401" hwregx32_r 0 0
mv /dev/kdrv /dev/kdrv.away
expect "no /dev/kdrv" 255 "can't open /dev/kdrv" hwreg_r 7
mv /dev/kdrv.away /dev/kdrv
window $gpio 0x1000
finish
