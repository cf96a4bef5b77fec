// SPDX-License-Identifier: GPL-2.0
/*
 * Asks a kv7c3x sub-device for its camera-module information record and
 * prints its three names, one "field=value" a line:
 *   kv7c3x-modinfo /dev/v4l-subdev0
 * Exits 1 when the ioctl fails or the rest of the record is not zero.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <linux/videodev2.h>

#define MODULE_INF_SIZE	5203
#define NAME_LEN	32

struct module_inf {
	char sensor[NAME_LEN];
	char module[NAME_LEN];
	char lens[NAME_LEN];
	unsigned char rest[MODULE_INF_SIZE - 3 * NAME_LEN];
} __attribute__((packed));

#define IOC_GET_MODULE_INFO _IOR('V', BASE_VIDIOC_PRIVATE + 0, struct module_inf)

int main(int argc, char **argv)
{
	struct module_inf inf;
	size_t i;
	int fd;

	if (argc != 2) {
		fprintf(stderr, "usage: %s SUBDEV\n", argv[0]);
		return 2;
	}
	fd = open(argv[1], O_RDWR);
	if (fd < 0) {
		perror(argv[1]);
		return 1;
	}
	memset(&inf, 0xa5, sizeof(inf));
	if (ioctl(fd, IOC_GET_MODULE_INFO, &inf) < 0) {
		perror("module info ioctl");
		return 1;
	}
	printf("cmd=0x%08lx\nsensor=%.32s\nmodule=%.32s\nlens=%.32s\n",
	       (unsigned long)IOC_GET_MODULE_INFO, inf.sensor, inf.module, inf.lens);
	for (i = 0; i < sizeof(inf.rest); i++) {
		if (inf.rest[i]) {
			printf("rest not zero at %zu\n", i);
			return 1;
		}
	}
	close(fd);
	return 0;
}
