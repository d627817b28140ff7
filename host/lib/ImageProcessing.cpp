/*
 * Builds cropped, downsampled, rotated and float versions of in-memory images, and mirrors an
 * image in place. Cropping, turning and mirroring move raw pixel bytes and so keep values exact,
 * while downsampling and float conversion read each channel value as a double. The creating
 * functions return null for arguments they reject or when no output image can be made. Rotation
 * ends with the optional in-place mirror, so the mirror axis refers to the turned image.
 */
#include "host/lib/ImageProcessing.h"

#include "host/lib/PixelType.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace Kestrion::ImageProcessing
{
	namespace
	{
		// Pixels are moved as opaque groups of bytes (all channels of one pixel), so one routine
		// serves every pixel type.
		size_t pixelBytes(const MemImage& image) { return static_cast<size_t>(image.channels()) * pixelTypeSize(image.pixelType()); }

		const char* pixelAt(const MemImage& image, std::int64_t x, std::int64_t y, std::int64_t z)
		{
			// The index counts channel values, not pixels, so it is scaled by the size of one
			// value rather than by pixelBytes.
			return static_cast<const char*>(image.rawData()) + image.index(x, y, z) * pixelTypeSize(image.pixelType());
		}

		char* pixelAt(MemImage& image, std::int64_t x, std::int64_t y, std::int64_t z)
		{
			return static_cast<char*>(image.rawData()) + image.index(x, y, z) * pixelTypeSize(image.pixelType());
		}

		std::unique_ptr<MemImage> createLike(const MemImage& image, int width, int height, int slices)
		{
			// Everything but the size carries over, spacing included; callers that change the
			// pixel geometry must adjust it themselves.
			ImageDescriptor d = image.descriptor();
			d.width = width;
			d.height = height;
			d.slices = slices;
			return MemImage::create(d);
		}
	}

	std::unique_ptr<MemImage> createCropped(const MemImage& image, const Eigen::Vector3i& extent, const Eigen::Vector3i& start)
	{
		const Eigen::Vector3i size = image.descriptor().dimensions();
		Eigen::Vector3i s, e;
		for (int a = 0; a < 3; ++a)
		{
			// A start of -1 means 0 and an extent of -1 means everything from the start on: size
			// 10, start 4, extent -1 gives 6. The bounds check adds in 64 bits so that a huge
			// extent cannot wrap around and pass.
			s[a] = start[a] == -1 ? 0 : start[a];
			e[a] = extent[a] == -1 ? size[a] - s[a] : extent[a];
			if (s[a] < 0 || e[a] <= 0 || std::int64_t(s[a]) + e[a] > size[a])
				return nullptr;
		}
		auto out = createLike(image, e.x(), e.y(), e.z());
		if (!out)
			return nullptr;
		// One copy per row relies on the pixels of a row being contiguous, with their channels
		// together, in both images.
		const size_t rowBytes = pixelBytes(image) * static_cast<size_t>(e.x());
		for (int z = 0; z < e.z(); ++z)
			for (int y = 0; y < e.y(); ++y)
				std::memcpy(pixelAt(*out, 0, y, z), pixelAt(image, s.x(), y + s.y(), z + s.z()), rowBytes);
		return out;
	}

	std::unique_ptr<MemImage> createDownsampled(const MemImage& image, int factorX, int factorY, int factorZ, bool keepBorder, int mode)
	{
		if (factorX < 1 || factorY < 1 || factorZ < 1)
			return nullptr;
		// With 10 pixels and factor 4, keeping the border gives 3 output pixels, the last covering
		// just 2 inputs; otherwise the result is 2 and the remainder is dropped.
		auto shrink = [keepBorder](int n, int f) { return keepBorder ? (n + f - 1) / f : n / f; };
		const int w = shrink(image.width(), factorX), h = shrink(image.height(), factorY), d = shrink(image.slices(), factorZ);
		if (w < 1 || h < 1 || d < 1)
			return nullptr;
		ImageDescriptor desc = image.descriptor();
		desc.width = w;
		desc.height = h;
		desc.slices = d;
		// Larger pixels cover the same physical extent, so spacing grows by the factors.
		desc.spacing = desc.spacing.cwiseProduct(Eigen::Vector3d(factorX, factorY, factorZ));
		auto out = MemImage::create(desc);
		if (!out)
			return nullptr;
		const bool integer = isIntegerPixelType(image.pixelType());
		const int channels = image.channels();
		for (int z = 0; z < d; ++z)
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
					for (int c = 0; c < channels; ++c)
					{
						double sum = 0.0;
						int count = 0;
						// Block ends are clipped to the image, and dividing by the pixels actually
						// visited keeps a partial border block a true mean. Mode 1 averages the
						// block; any other mode reads its first pixel alone.
						const int x1 = std::min(image.width(), (x + 1) * factorX), y1 = std::min(image.height(), (y + 1) * factorY),
								  z1 = std::min(image.slices(), (z + 1) * factorZ);
						for (int zz = z * factorZ; zz < (mode == 1 ? z1 : z * factorZ + 1); ++zz)
							for (int yy = y * factorY; yy < (mode == 1 ? y1 : y * factorY + 1); ++yy)
								for (int xx = x * factorX; xx < (mode == 1 ? x1 : x * factorX + 1); ++xx, ++count)
									sum += image.valueAt(image.index(xx, yy, zz, c));
						double v = sum / count;
						out->setValueAt(out->index(x, y, z, c), integer ? std::round(v) : v);
					}
		return out;
	}

	std::unique_ptr<MemImage> createRotated(const MemImage& image, int axis, double degrees, int flipAxis)
	{
		// Only whole quarter turns about axis 2 are accepted; a flipAxis of -1 means no mirror.
		const double quarters = degrees / 90.0;
		if (axis != 2 || !std::isfinite(quarters) || quarters != std::round(quarters) || flipAxis < -1 || flipAxis > 1)
			return nullptr;
		// Reducing modulo 4 before the integer cast keeps large angles in range, and adding 4
		// handles negative ones: -90 gives -1, then 3, so 270.
		const int angle = 90 * ((static_cast<int>(std::fmod(quarters, 4.0)) % 4 + 4) % 4);
		const int W = image.width(), H = image.height();
		if (angle == 0)
		{
			auto copy = image.clone();
			if (flipAxis >= 0)
				computeFlipped(*copy, flipAxis);
			return copy;
		}
		const bool quarter = angle != 180;
		auto out = createLike(image, quarter ? H : W, quarter ? W : H, image.slices());
		if (!out)
			return nullptr;
		if (quarter)
		{
			// The pixels' shape turns with them.
			ImageDescriptor d = out->descriptor();
			std::swap(d.spacing[0], d.spacing[1]);
			out->setDescriptorKeepingLayout(d);
		}
		const size_t bytes = pixelBytes(image);
		for (int z = 0; z < image.slices(); ++z)
			for (int y = 0; y < H; ++y)
				for (int x = 0; x < W; ++x)
				{
					// Each source pixel is sent to its target. For W = 3, H = 2 and 90 degrees,
					// (0, 0) goes to (1, 0) and (2, 0) to (1, 2) in the 2 x 3 output.
					int tx = x, ty = y;
					if (angle == 90)
						tx = H - 1 - y, ty = x;
					else if (angle == 180)
						tx = W - 1 - x, ty = H - 1 - y;
					else
						tx = y, ty = W - 1 - x;
					std::memcpy(pixelAt(*out, tx, ty, z), pixelAt(image, x, y, z), bytes);
				}
		if (flipAxis >= 0)
			computeFlipped(*out, flipAxis);
		return out;
	}

	std::unique_ptr<MemImage> createFloat(const MemImage& image, double normalization)
	{
		ImageDescriptor d = image.descriptor();
		d.pixelType = PixelType::Float;
		auto out = MemImage::create(d);
		if (!out)
			return nullptr;
		auto* values = TypedImage<float>::cast(out.get());
		const std::int64_t n = image.elementCount();
		// A positive normalization is a divisor; other values leave the intensities unscaled,
		// unless min-max scaling replaces factor and offset below.
		double factor = normalization > 0.0 ? 1.0 / normalization : 1.0;
		double offset = 0.0;
		if (normalization == normalizeMinMax)
		{
			double lo = std::numeric_limits<double>::infinity(), hi = -lo;
#pragma omp parallel for schedule(static) reduction(min : lo) reduction(max : hi)
			for (std::int64_t e = 0; e < n; ++e)
			{
				// NaN fails the self-comparison and stays out of the range, though it is still NaN
				// in the output.
				const double v = image.valueAt(e);
				if (v == v)
					lo = std::min(lo, v), hi = std::max(hi, v);
			}
			// The negated test also catches a NaN difference and a range left empty by all-NaN
			// input. A flat image becomes 0 instead of dividing by almost nothing; otherwise a
			// range of 10 to 30 maps 20 to 0.5.
			const bool flat = !(hi - lo >= 1e-12);
			factor = flat ? 0.0 : 1.0 / (hi - lo);
			offset = flat ? 0.0 : -lo;
		}
#pragma omp parallel for schedule(static)
		for (std::int64_t e = 0; e < n; ++e)
			(*values)[e] = static_cast<float>((image.valueAt(e) + offset) * factor);
		return out;
	}

	bool computeFlipped(MemImage& image, int axis)
	{
		if (axis < 0 || axis > 2)
			return false;
		const size_t bytes = pixelBytes(image);
		std::vector<char> tmp(bytes);
		const int W = image.width(), H = image.height(), D = image.slices();
		// Only half of the mirrored axis is walked, since a full pass would swap every pair back.
		// With W = 5, columns 0 and 1 trade with 4 and 3, and column 2 stays.
		for (int z = 0; z < (axis == 2 ? D / 2 : D); ++z)
			for (int y = 0; y < (axis == 1 ? H / 2 : H); ++y)
				for (int x = 0; x < (axis == 0 ? W / 2 : W); ++x)
				{
					char* a = pixelAt(image, x, y, z);
					char* b = pixelAt(image, axis == 0 ? W - 1 - x : x, axis == 1 ? H - 1 - y : y, axis == 2 ? D - 1 - z : z);
					std::memcpy(tmp.data(), a, bytes);
					std::memcpy(a, b, bytes);
					std::memcpy(b, tmp.data(), bytes);
				}
		return true;
	}
}
