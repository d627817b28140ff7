#include "host/lib/FrameAllocation.h"

#include "host/lib/MemImage.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <omp.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace Kestrion
{
	namespace
	{
		// Below this many bytes in all, starting threads costs more than they save.
		constexpr std::int64_t kThreadedFrameBytes = std::int64_t(8) << 20;
		// As many as the file readers copy with: beyond that the zeroing stops gaining too.
		constexpr int kAllocationThreads = 4;

		/// While it lives, the C library grows a heap by a whole thread heap (64 MiB) at once.
		/// A thread's heap is marked for huge pages only as far as it reached when it was made,
		/// and grows in small steps after that, so frames made on other threads than the first
		/// sat on small pages: fifteen times the page faults of the first thread's frames, which
		/// cost more CPU time than the zeroing the threads shared. Made at once, every thread's
		/// heap is on huge pages, as the first thread's is. The library's default padding (128
		/// KiB) comes back afterwards. Only where the heap's settings are fixed already, as the
		/// program fixes them for huge pages (host/app/main.cpp): setting the padding also stops
		/// the library moving its mapping threshold by itself, and padding the user chose is kept.
		class WholeHeapGrowth
		{
		public:
			WholeHeapGrowth()
			{
#if defined(__GLIBC__) && defined(M_TOP_PAD)
				const char* tunables = std::getenv("GLIBC_TUNABLES");
				m_active = tunables && std::strstr(tunables, "glibc.malloc.mmap_threshold=") && !std::strstr(tunables, "top_pad") &&
				           ::mallopt(M_TOP_PAD, 64 << 20) == 1;
#endif
			}
			~WholeHeapGrowth()
			{
#if defined(__GLIBC__) && defined(M_TOP_PAD)
				if (m_active)
					::mallopt(M_TOP_PAD, 128 << 10);
#endif
			}
			WholeHeapGrowth(const WholeHeapGrowth&) = delete;
			WholeHeapGrowth& operator=(const WholeHeapGrowth&) = delete;

		private:
			bool m_active = false;
		};
	}

	std::vector<std::unique_ptr<MemImage>> createFramesForOverwrite(std::span<const ImageDescriptor> descriptors)
	{
		std::vector<std::unique_ptr<MemImage>> frames(descriptors.size());
		std::int64_t total = 0;
		for (const auto& d : descriptors)
			total += std::max<std::int64_t>(d.byteSize(), 0);
		const int threads = total >= kThreadedFrameBytes && descriptors.size() > 1 ? std::clamp(omp_get_max_threads(), 1, kAllocationThreads) : 1;
		if (threads == 1)
		{
			for (size_t k = 0; k < descriptors.size(); ++k)
				if (!(frames[k] = MemImage::createForOverwrite(descriptors[k])))
					break;
			return frames;
		}
		std::atomic<bool> ranShort{false};
		{
			const WholeHeapGrowth growth;
			// Contiguous runs of frames per thread, so that neighbouring frames share a heap. Where
			// memory runs short the threads stop, quietly: each would otherwise say so for every
			// frame it still had to make.
#pragma omp parallel for schedule(static) num_threads(threads)
			for (std::int64_t k = 0; k < std::int64_t(descriptors.size()); ++k)
				if (!ranShort.load(std::memory_order_relaxed) && !(frames[size_t(k)] = MemImage::tryCreateForOverwrite(descriptors[size_t(k)])))
					ranShort.store(true, std::memory_order_relaxed);
		}
		// What the threads left unmade is made in order, as one thread makes it: the first frame
		// that still cannot be made says why, once, and none after it is tried.
		if (ranShort)
			for (size_t k = 0; k < descriptors.size(); ++k)
				if (!frames[k] && !(frames[k] = MemImage::createForOverwrite(descriptors[k])))
					break;
		return frames;
	}
}
