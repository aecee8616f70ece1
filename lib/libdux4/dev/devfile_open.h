// Opening a configured device file (book, store): both keep an owned copy of their
// configuration, a statistics set, duplicates of the open descriptor pair and the header
// as read, and both bring a header of minor version 0 up to date on open.
//
// A kind describes its device to these templates:
//   device, conf, stats                 the open device, its configuration, its counters
//   kMagic, kVersionMinor               the device's magic and the current minor version
//   kReportStat                         passed to dux4l_devfile_check()
//   conf_validate, conf_dup, conf_destroy, conf_msg
//   file_open                           opens the configured file's descriptor pair
//   header_read_fd, header_write_fd, header_chksum
//   check_opened(msg, dev)              the kind's own checks of an opened device; 0 or -1
#pragma once

#include <stdlib.h>

#include "devhdr.h"
#include "zeltrop/zas.h"

// Closes the descriptors, drops the configuration copy and a private statistics set, and
// frees the device. Precondition: dev came from dux4l_devfile_open_fdset (complete or not).
template <typename Kind>
void dux4l_devfile_release(typename Kind::device *dev)
{
	if (dev->fd_dio >= 0)
		dux4l_close_fd(dev->fd_dio);
	if (dev->fd >= 0)
		dux4l_close_fd(dev->fd);
	if (dev->conf != NULL)
		Kind::conf_destroy(&dev->conf);
	if (dev->owned_zsc)
		free(dev->zsc);
	dev->magic = 0;
	free(dev);
}

// Opens the device on duplicates of `set` (the caller keeps `set`); NULL after a message.
// zsc == NULL: the device counts into a private zero-filled set.
// Preconditions: set != NULL with both descriptors open.
template <typename Kind>
typename Kind::device *dux4l_devfile_open_fdset(const dux4l_msgtarget *target,
						const typename Kind::conf *conf,
						const dux4l_fdset *set, typename Kind::stats *zsc)
{
	ZAS_assert(set != NULL);
	ZAS_assert(set->fd >= 0);
	ZAS_assert(set->fd_dio >= 0);
	if (Kind::conf_validate(target, conf) != 0)
		return NULL;

	auto *dev = static_cast<typename Kind::device *>(calloc(1, sizeof(typename Kind::device)));
	ZAS_assert(dev != NULL);
	dev->magic = Kind::kMagic;
	dev->fd = dev->fd_dio = -1;
	dev->conf = Kind::conf_dup(conf);
	ZAS_assert(dev->conf != NULL);
	if (zsc == NULL) {
		zsc = static_cast<typename Kind::stats *>(calloc(1, sizeof *zsc));
		ZAS_assert(zsc != NULL);
		dev->owned_zsc = 1;
	}
	dev->zsc = zsc;
	const dux4l_msg msg = Kind::conf_msg(target, dev->conf);

	if (dux4l_fdset_dup(&msg, set, &dev->fd, &dev->fd_dio) != 0 ||
	    Kind::header_read_fd(&msg, dev->fd, &dev->hdr) != 0 ||
	    dux4l_devfile_check(&msg, dev->fd, dev->hdr.filesize, true, Kind::kReportStat) != 0 ||
	    Kind::check_opened(&msg, dev) != 0) {
		dux4l_devfile_release<Kind>(dev);
		return NULL;
	}
	if (dev->hdr.version_minor == 0) {
		dev->hdr.version_minor = Kind::kVersionMinor;
		if (Kind::header_write_fd(&msg, dev->fd, &dev->hdr) != 0) {
			dux4l_devfile_release<Kind>(dev);
			return NULL;
		}
		dev->hdr.chksum = Kind::header_chksum(&dev->hdr);
		DUX4L_msg(&msg, MSG_PROGRESS, "File device minor version updated");
	}
	return dev;
}

// Opens the configured file and the device on it; NULL after a message.
template <typename Kind>
typename Kind::device *dux4l_devfile_open(const dux4l_msgtarget *target,
					  const typename Kind::conf *conf,
					  typename Kind::stats *zsc)
{
	if (Kind::conf_validate(target, conf) != 0)
		return NULL;
	dux4l_fdset set = Kind::file_open(target, conf);
	if (set.fd < 0)
		return NULL;
	typename Kind::device *dev = dux4l_devfile_open_fdset<Kind>(target, conf, &set, zsc);
	DUX4L_fdset_close(&set);
	return dev;
}
