#include "host/imageio/PngFile.h"

#include "host/core/AtomicFile.h"
#include "host/lib/SharedImageSet.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>

namespace Kestrion
{
	namespace
	{
		bool fail(std::string* error, std::string message)
		{
			if (error)
				*error = std::move(message);
			return false;
		}

		/// Range of original values used for types written through a grey-value window.
		struct Window
		{
			double low = 0.0;
			double high = 0.0;
			void include(const MemImage& image)
			{
				const auto& d = image.descriptor();
				for (std::int64_t i = 0; i < d.elementCount(); ++i)
				{
					const double v = d.storageToOriginal(image.valueAt(i));
					if (std::isfinite(v))
						low = std::min(low, v), high = std::max(high, v);
				}
			}
		};

		bool storedAsIs(PixelType t) { return t == PixelType::UByte || t == PixelType::UShort; }

		/// One 2-D cut through an image: pixel (u, v) of the cut is element index(u, v, c).
		struct Cut
		{
			int width = 0;
			int height = 0;
			std::function<std::int64_t(int, int, int)> index;
		};

		Cut cutAcross(const ImageDescriptor& d, int axis, int position)
		{
			switch (axis)
			{
			case 0:
				return {d.height, d.slices, [d, position](int u, int v, int c) { return d.index(position, u, v, c); }};
			case 1:
				return {d.width, d.slices, [d, position](int u, int v, int c) { return d.index(u, position, v, c); }};
			default:
				return {d.width, d.height, [d, position](int u, int v, int c) { return d.index(u, v, position, c); }};
			}
		}

		bool encode(const std::string& path, const MemImage& image, const Cut& cut, const Window& window, std::string* error)
		{
			const auto& d = image.descriptor();
			if (d.channels != 1 && d.channels != 3 && d.channels != 4)
				return fail(error, "images with " + std::to_string(d.channels) + " channels cannot be written as PNG");
			const bool wide = d.pixelType == PixelType::UShort;
			cv::Mat mat(cut.height, cut.width, CV_MAKETYPE(wide ? CV_16U : CV_8U, d.channels));
			const double range = window.high - window.low;
			for (int v = 0; v < cut.height; ++v)
				for (int u = 0; u < cut.width; ++u)
					for (int c = 0; c < d.channels; ++c)
					{
						// OpenCV orders colour channels blue first.
						const int target = d.channels >= 3 && c < 3 ? 2 - c : c;
						const double stored = image.valueAt(cut.index(u, v, c));
						double out = stored;
						if (!storedAsIs(d.pixelType))
						{
							const double original = d.storageToOriginal(stored);
							out = std::isfinite(original) && range > 0.0 ? std::round(255.0 * (original - window.low) / range) : 0.0;
						}
						if (wide)
							mat.ptr<std::uint16_t>(v)[u * d.channels + target] = static_cast<std::uint16_t>(out);
						else
							mat.ptr<std::uint8_t>(v)[u * d.channels + target] = static_cast<std::uint8_t>(std::clamp(out, 0.0, 255.0));
					}
			std::vector<unsigned char> bytes;
			try
			{
				if (!cv::imencode(".png", mat, bytes))
					return fail(error, "the PNG encoder failed");
			}
			catch (const cv::Exception& e)
			{
				return fail(error, std::string("the PNG encoder failed: ") + e.what());
			}
			std::string reason;
			if (!writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), &reason))
				return fail(error, "cannot write " + path + ": " + reason);
			return true;
		}

		std::string numberedPath(const std::string& path, size_t index)
		{
			const std::filesystem::path p(path);
			char number[16];
			std::snprintf(number, sizeof(number), "-%04zu", index + 1);
			return (p.parent_path() / (p.stem().string() + number + p.extension().string())).string();
		}
	}

	std::vector<std::string> PngFile::save(const std::string& path, const SharedImageSet& set, std::string* error)
	{
		if (set.empty())
			return fail(error, "the image set has no frames"), std::vector<std::string>{};
		Window window;
		size_t count = 0;
		for (int f = 0; f < set.size(); ++f)
		{
			const MemImage* mem = set.mem(f);
			if (!mem || !mem->descriptor().isValid())
				return fail(error, "frame " + std::to_string(f) + " has no contents"), std::vector<std::string>{};
			if (!storedAsIs(mem->pixelType()))
				window.include(*mem);
			count += size_t(mem->slices());
		}
		std::vector<std::string> written;
		for (int f = 0; f < set.size(); ++f)
		{
			const MemImage& mem = *set.mem(f);
			for (int z = 0; z < mem.slices(); ++z)
			{
				const std::string file = count == 1 ? path : numberedPath(path, written.size());
				if (!encode(file, mem, cutAcross(mem.descriptor(), 2, z), window, error))
					return {};
				written.push_back(file);
			}
		}
		return written;
	}

	bool PngFile::saveCentralSlice(const std::string& path, const MemImage& image, int axis, std::string* error)
	{
		if (axis < 0 || axis > 2)
			return fail(error, "axis " + std::to_string(axis) + " is not 0, 1 or 2");
		const auto& d = image.descriptor();
		if (!d.isValid())
			return fail(error, "the image has no contents");
		Window window;
		if (!storedAsIs(d.pixelType))
			window.include(image);
		return encode(path, image, cutAcross(d, axis, d.dimensions()[axis] / 2), window, error);
	}
}
