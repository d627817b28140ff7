#pragma once
// The frames a file reader fills, made on a few threads at once.
//
// Why: the C library's heap hands out buffers below the mapping threshold (frames of up to a few
// MiB) from memory it writes its own bookkeeping into, so a fresh page is touched, and zeroed by
// the kernel, in the thread that asked for the buffer. Made one after the other on the reader's
// thread, a stack of projections spent most of its load time there; made on several threads, each
// thread's buffers come from a heap of its own, whose fresh pages that thread zeroes.
#include "host/lib/ImageDescriptor.h"

#include <memory>
#include <span>
#include <vector>

namespace Kestrion
{
	class MemImage;

	/// One image of each descriptor, made by MemImage::createForOverwrite (so its pixels are not
	/// set). Where one cannot be made, its entry is null, the log says why once, and the frames
	/// after it may be null too. Many megabytes in all are made on a few threads, fewer on the
	/// caller's.
	std::vector<std::unique_ptr<MemImage>> createFramesForOverwrite(std::span<const ImageDescriptor> descriptors);
}
