// SPDX-License-Identifier: GPL-2.0
// ramflash - a NOR-like MTD device over a stretch of physical memory that the
// kernel does not use (boot with mem= below the board's RAM), for flash file
// system tests.  When qemu backs the board's RAM with a shared file, every
// store the guest makes is in that file at once, so a SIGKILL of qemu cuts
// power to this "flash" between two stores, in the middle of a write too.
//
// Like NOR flash, programming can only clear bits (new = old & data) and an
// erase sets a whole block to 0xFF.
//   base, size   the physical memory (size a multiple of erasesize)
//   erasesize    the erase block, 128 KiB by default
#include <linux/io.h>
#include <linux/module.h>
#include <linux/mtd/mtd.h>

static unsigned long long base;
module_param(base, ullong, 0444);
static ulong size;
module_param(size, ulong, 0444);
static uint erasesize = 128 * 1024;
module_param(erasesize, uint, 0444);

static struct mtd_info ramflash_mtd;
static u8 *mem;

static int ramflash_erase(struct mtd_info *mtd, struct erase_info *instr)
{
	memset(mem + instr->addr, 0xff, instr->len);
	return 0;
}

static int ramflash_read(struct mtd_info *mtd, loff_t from, size_t len,
			 size_t *retlen, u_char *buf)
{
	memcpy(buf, mem + from, len);
	*retlen = len;
	return 0;
}

static int ramflash_write(struct mtd_info *mtd, loff_t to, size_t len,
			  size_t *retlen, const u_char *buf)
{
	size_t i;

	for (i = 0; i < len; i++)
		mem[to + i] &= buf[i];
	*retlen = len;
	return 0;
}

static int __init ramflash_init(void)
{
	int err;

	if (!size || size % erasesize)
		return -EINVAL;
	mem = memremap(base, size, MEMREMAP_WB);
	if (!mem)
		return -ENOMEM;
	ramflash_mtd.name = "ramflash";
	ramflash_mtd.type = MTD_NORFLASH;
	ramflash_mtd.flags = MTD_CAP_NORFLASH;
	ramflash_mtd.size = size;
	ramflash_mtd.erasesize = erasesize;
	ramflash_mtd.writesize = 1;
	ramflash_mtd.writebufsize = 64;
	ramflash_mtd.owner = THIS_MODULE;
	ramflash_mtd._erase = ramflash_erase;
	ramflash_mtd._read = ramflash_read;
	ramflash_mtd._write = ramflash_write;
	err = mtd_device_register(&ramflash_mtd, NULL, 0);
	if (err)
		memunmap(mem);
	return err;
}

static void __exit ramflash_exit(void)
{
	mtd_device_unregister(&ramflash_mtd);
	memunmap(mem);
}

module_init(ramflash_init);
module_exit(ramflash_exit);
MODULE_DESCRIPTION("NOR-like MTD device over reserved physical memory, for tests");
MODULE_LICENSE("GPL");
