#include "host/lib/ImageTransforms.h"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace Kestrion::ImageProcessing
{
	namespace
	{
		std::int64_t elementBytes(const MemImage& image) { return std::int64_t(pixelTypeSize(image.pixelType())) * image.channels(); }

		const std::uint8_t* pixel(const MemImage& image, std::int64_t x, std::int64_t y, std::int64_t z)
		{
			return static_cast<const std::uint8_t*>(image.rawData()) + image.index(x, y, z) * std::int64_t(pixelTypeSize(image.pixelType()));
		}

		std::uint8_t* pixel(MemImage& image, std::int64_t x, std::int64_t y, std::int64_t z)
		{
			return static_cast<std::uint8_t*>(image.rawData()) + image.index(x, y, z) * std::int64_t(pixelTypeSize(image.pixelType()));
		}
	}

	std::unique_ptr<MemImage> createCropped(const MemImage& image, const Eigen::Vector3i& extent, const Eigen::Vector3i& start)
	{
		const Eigen::Vector3i size = image.descriptor().dimensions();
		Eigen::Vector3i from, count;
		for (int a = 0; a < 3; ++a)
		{
			from[a] = start[a] < 0 ? 0 : start[a];
			count[a] = extent[a] < 0 ? size[a] - from[a] : extent[a];
			if (count[a] <= 0 || std::int64_t(from[a]) + count[a] > size[a])
				return nullptr;
		}
		ImageDescriptor d = image.descriptor();
		d.setDimensions(count);
		auto out = MemImage::create(d);
		if (!out)
			return nullptr;
		const std::int64_t rowBytes = elementBytes(image) * count[0];
		for (int z = 0; z < count[2]; ++z)
			for (int y = 0; y < count[1]; ++y)
				std::memcpy(pixel(*out, 0, y, z), pixel(image, from[0], from[1] + y, from[2] + z), size_t(rowBytes));
		return out;
	}

	std::unique_ptr<MemImage> createRotated(const MemImage& image, int axis, double angle, int flipAxis)
	{
		const double quarters = angle / 90.0;
		if (axis != 2 || !std::isfinite(quarters) || quarters != std::round(quarters))
			return nullptr;
		const int turns = ((int(std::fmod(quarters, 4.0)) % 4) + 4) % 4;
		const int w = image.width(), h = image.height();
		ImageDescriptor d = image.descriptor();
		if (turns % 2 == 1)
		{
			std::swap(d.width, d.height);
			std::swap(d.spacing[0], d.spacing[1]);
		}
		auto out = MemImage::create(d);
		if (!out)
			return nullptr;
		const std::int64_t bytes = elementBytes(image);
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					// The input position that lands on (x, y).
					int sx = x, sy = y;
					switch (turns)
					{
					case 1: sx = y, sy = h - 1 - x; break;
					case 2: sx = w - 1 - x, sy = h - 1 - y; break;
					case 3: sx = w - 1 - y, sy = x; break;
					default: break;
					}
					std::memcpy(pixel(*out, x, y, z), pixel(image, sx, sy, z), size_t(bytes));
				}
		if (flipAxis >= 0 && !computeFlipped(*out, flipAxis))
			return nullptr;
		return out;
	}

	bool computeFlipped(MemImage& image, int axis)
	{
		if (axis < 0 || axis > 2)
			return false;
		const Eigen::Vector3i size = image.descriptor().dimensions();
		const std::int64_t bytes = elementBytes(image);
		std::vector<std::uint8_t> scratch(static_cast<size_t>(bytes));
		Eigen::Vector3i p;
		for (p[2] = 0; p[2] < size[2]; ++p[2])
			for (p[1] = 0; p[1] < size[1]; ++p[1])
				for (p[0] = 0; p[0] < size[0]; ++p[0])
				{
					Eigen::Vector3i q = p;
					q[axis] = size[axis] - 1 - p[axis];
					if (q[axis] <= p[axis])
						continue;
					std::uint8_t* a = pixel(image, p[0], p[1], p[2]);
					std::uint8_t* b = pixel(image, q[0], q[1], q[2]);
					std::memcpy(scratch.data(), a, size_t(bytes));
					std::memcpy(a, b, size_t(bytes));
					std::memcpy(b, scratch.data(), size_t(bytes));
				}
		return true;
	}
}
