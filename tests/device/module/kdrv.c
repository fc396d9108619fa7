// SPDX-License-Identifier: GPL-2.0
// kdrv - test stand-in for the device's platform driver: a misc device
// /dev/kdrv that answers the window request (_IO('S', 0x15)) with the physical
// address and length of a register window.
//
// The window comes from the module parameters, which stay writable in
// /sys/module/kdrv/parameters/ so that one boot can point the tool at several
// windows:
//   win_base   physical address reported (default: the virt board's PL061 GPIO)
//   win_len    length in bytes reported
//   refuse     when set, every window request fails with EINVAL
// A request whose version word or record size is not the tool's also fails
// with EINVAL, as the real driver is expected to refuse a record it does not
// know.
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/uaccess.h>

// Little-endian, no padding: physaddr begins at byte 4.
struct wininfo {
	u32 vernum;   // in: 0x4B440100
	u64 physaddr; // out
	u32 winlen;   // out
	u32 infosize; // in: 20
} __packed;
static_assert(sizeof(struct wininfo) == 20);
static_assert(offsetof(struct wininfo, physaddr) == 4);
static_assert(offsetof(struct wininfo, winlen) == 12);
static_assert(offsetof(struct wininfo, infosize) == 16);

#define KDRV_WINDOW_REQUEST _IO('S', 0x15)
static_assert(KDRV_WINDOW_REQUEST == 0x5315);

static unsigned long long win_base = 0x09030000;
module_param(win_base, ullong, 0644);
static uint win_len = 0x1000;
module_param(win_len, uint, 0644);
static bool refuse;
module_param(refuse, bool, 0644);

static long kdrv_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct wininfo info;

	if (cmd != KDRV_WINDOW_REQUEST)
		return -ENOTTY;
	if (copy_from_user(&info, (void __user *)arg, sizeof(info)))
		return -EFAULT;
	if (refuse || info.vernum != 0x4B440100 || info.infosize != sizeof(info))
		return -EINVAL;
	info.physaddr = win_base;
	info.winlen = win_len;
	if (copy_to_user((void __user *)arg, &info, sizeof(info)))
		return -EFAULT;
	return 0;
}

static const struct file_operations kdrv_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = kdrv_ioctl,
	.compat_ioctl = kdrv_ioctl,
};

static struct miscdevice kdrv_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "kdrv",
	.fops = &kdrv_fops,
};

module_misc_device(kdrv_dev);
MODULE_DESCRIPTION("Test stand-in for the platform driver behind /dev/kdrv");
MODULE_LICENSE("GPL");
