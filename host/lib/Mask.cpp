/*
 * Evaluates a mask at every pixel of a frame and stores the answers in an explicit mask of the
 * same size.
 */
#include "host/lib/Mask.h"

#include "host/lib/ExplicitMask.h"
#include "host/lib/SharedImage.h"

#include <algorithm>

namespace Kestrion
{
	std::unique_ptr<ExplicitMask> Mask::createExplicitMask(const SharedImage& frame) const
	{
		const MemImage* mem = frame.mem();
		if (!mem || !isCompatible(&frame))
			return nullptr;
		const ImageDescriptor& d = mem->descriptor();
		auto mask = std::make_unique<ExplicitMask>(d.dimensions());
		const int channels = std::min(d.channels, 4);
		// Channels the frame lacks stay 0, and those after the fourth are ignored, because
		// maskValue takes exactly four.
		float value[4] = {0, 0, 0, 0};
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					if (requiresPixelValue())
						for (int c = 0; c < channels; ++c)
							value[c] = static_cast<float>(mem->valueAt(mem->index(x, y, z, c)));
					mask->setValue({x, y, z}, maskValue({x, y, z}, value));
				}
		return mask;
	}
}
