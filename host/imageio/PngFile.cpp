#include "host/imageio/PngFile.h"

#include "host/core/AtomicFile.h"
#include "host/imageio/ImageFiles.h"
#include "host/imageio/PngEncoderModule.h"
#include "host/imageio/WriteTask.h"
#include "host/lib/SharedImageSet.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>

namespace Kestrion
{
	namespace
	{
		bool failPng(std::string* error, std::string message)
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

		/// The codec module's entry points, loaded once per process from the module's folder beside
		/// this library; null entries with `reason` set when it cannot be loaded.
		struct CodecModule
		{
			PngEncoderModule::EncodeFunction encode = nullptr;
			PngEncoderModule::DecodeFunction decode = nullptr;
			std::string reason;
		};

		const CodecModule& codecModule()
		{
			static const CodecModule loaded = [] {
				CodecModule result;
				Dl_info self{};
				if (!dladdr(reinterpret_cast<const void*>(&storedAsIs), &self) || !self.dli_fname)
					return result.reason = "the image-file library cannot tell where it lies", result;
				const std::string file = (std::filesystem::path(self.dli_fname).parent_path() / PngEncoderModule::kFolder / PngEncoderModule::kFileName).string();
				// Never unloaded: the entry points are kept for the life of the process.
				void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
				if (!module)
				{
					const char* why = dlerror();
					return result.reason = "the PNG codec cannot be loaded: " + std::string(why ? why : file), result;
				}
				result.encode = reinterpret_cast<PngEncoderModule::EncodeFunction>(dlsym(module, PngEncoderModule::kEntryPoint));
				result.decode = reinterpret_cast<PngEncoderModule::DecodeFunction>(dlsym(module, PngEncoderModule::kDecodeEntryPoint));
				if (!result.encode || !result.decode)
					result.reason = "the PNG codec module " + file + " lacks an entry point";
				return result;
			}();
			return loaded;
		}

		PngEncoderModule::EncodeFunction encoder(std::string& reason)
		{
			reason = codecModule().reason;
			return codecModule().encode;
		}

		bool encode(const std::string& path, const MemImage& image, const Cut& cut, const Window& window, std::string* error, const FileProgress& progress)
		{
			const auto& d = image.descriptor();
			if (d.channels != 1 && d.channels != 3 && d.channels != 4)
				return failPng(error, "images with " + std::to_string(d.channels) + " channels cannot be written as PNG");
			std::string reason;
			const PngEncoderModule::EncodeFunction encodePng = encoder(reason);
			if (!encodePng)
				return failPng(error, reason);
			const bool wide = d.pixelType == PixelType::UShort;
			const size_t rowLength = size_t(cut.width) * size_t(d.channels);
			std::vector<std::uint16_t> wideRows(wide ? rowLength * size_t(cut.height) : 0);
			std::vector<std::uint8_t> narrowRows(wide ? 0 : rowLength * size_t(cut.height));
			const double range = window.high - window.low;
			for (int v = 0; v < cut.height; ++v)
				for (int u = 0; u < cut.width; ++u)
					for (int c = 0; c < d.channels; ++c)
					{
						// The encoder takes colour channels blue first.
						const int target = d.channels >= 3 && c < 3 ? 2 - c : c;
						const double stored = image.valueAt(cut.index(u, v, c));
						double out = stored;
						if (!storedAsIs(d.pixelType))
						{
							const double original = d.storageToOriginal(stored);
							out = std::isfinite(original) && range > 0.0 ? std::round(255.0 * (original - window.low) / range) : 0.0;
						}
						const size_t at = size_t(v) * rowLength + size_t(u) * size_t(d.channels) + size_t(target);
						if (wide)
							wideRows[at] = static_cast<std::uint16_t>(out);
						else
							narrowRows[at] = static_cast<std::uint8_t>(std::clamp(out, 0.0, 255.0));
					}
			const PngEncoderModule::Pixels pixels{cut.width, cut.height, d.channels, wide,
			                                      wide ? static_cast<const void*>(wideRows.data()) : narrowRows.data()};
			std::vector<unsigned char> bytes;
			if (!encodePng(pixels, bytes, reason))
				return failPng(error, reason);
			if (!writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), &reason, progress))
				return failPng(error, reason == "cancelled" ? reason : "cannot write " + path + ": " + reason);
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

	std::vector<std::string> PngFile::save(const std::string& path, const SharedImageSet& set, std::string* error, Progress* progress)
	{
		if (set.empty())
			return failPng(error, "the image set has no frames"), std::vector<std::string>{};
		WriteTask task(ImageFiles::progressOr(progress), "Writing " + std::filesystem::path(path).filename().string());
		Window window;
		size_t count = 0;
		for (int f = 0; f < set.size(); ++f)
		{
			const MemImage* mem = set.mem(f);
			if (!mem || !mem->descriptor().isValid())
				return failPng(error, "frame " + std::to_string(f) + " has no contents"), std::vector<std::string>{};
			if (task.cancelled())
				return failPng(error, "cancelled"), std::vector<std::string>{};
			if (!storedAsIs(mem->pixelType()))
				window.include(*mem);
			count += size_t(mem->slices());
		}
		// The series is written under temporary names and renamed once every file is complete: a
		// failure part of the way (a full disk) leaves none of it behind.
		std::vector<std::pair<std::string, std::string>> staged;
		const auto discard = [&](size_t from) {
			std::error_code ec;
			for (size_t k = from; k < staged.size(); ++k)
				std::filesystem::remove(staged[k].first, ec);
			return std::vector<std::string>{};
		};
		std::random_device random;
		const std::string suffix = ".part-" + std::to_string(random()) + std::to_string(random());
		for (int f = 0; f < set.size(); ++f)
		{
			const MemImage& mem = *set.mem(f);
			for (int z = 0; z < mem.slices(); ++z)
			{
				// Stopped between files as within one: what was staged goes.
				if (task.cancelled())
					return failPng(error, "cancelled"), discard(0);
				const std::string file = count == 1 ? path : numberedPath(path, staged.size());
				const int from = int(staged.size() * 1000 / count), to = int((staged.size() + 1) * 1000 / count);
				staged.emplace_back(file + suffix, file);
				if (!encode(staged.back().first, mem, cutAcross(mem.descriptor(), 2, z), window, error, task.callback(from, to)))
				{
					// The message names the file asked for, not its temporary name.
					if (error)
						if (const size_t at = error->find(suffix); at != std::string::npos)
							error->erase(at, suffix.size());
					return discard(0);
				}
			}
		}
		if (task.cancelled())
			return failPng(error, "cancelled"), discard(0);
		std::vector<std::string> written;
		for (size_t k = 0; k < staged.size(); ++k)
		{
			std::error_code ec;
			std::filesystem::rename(staged[k].first, staged[k].second, ec);
			if (ec)
				return failPng(error, "cannot replace " + staged[k].second + ": " + ec.message()), discard(k);
			written.push_back(staged[k].second);
		}
		return written;
	}

	bool PngFile::saveCentralSlice(const std::string& path, const MemImage& image, int axis, std::string* error, Progress* progress)
	{
		if (axis < 0 || axis > 2)
			return failPng(error, "axis " + std::to_string(axis) + " is not 0, 1 or 2");
		const auto& d = image.descriptor();
		if (!d.isValid())
			return failPng(error, "the image has no contents");
		WriteTask task(ImageFiles::progressOr(progress), "Writing " + std::filesystem::path(path).filename().string());
		Window window;
		if (!storedAsIs(d.pixelType))
			window.include(image);
		if (task.cancelled())
			return failPng(error, "cancelled");
		return encode(path, image, cutAcross(d, axis, d.dimensions()[axis] / 2), window, error, task.callback());
	}

	std::unique_ptr<SharedImageSet> PngFile::load(const std::string& path, std::string* error)
	{
		auto failed = [&](std::string message) {
			failPng(error, std::move(message));
			return std::unique_ptr<SharedImageSet>();
		};
		const PngEncoderModule::DecodeFunction decode = codecModule().decode;
		if (!decode)
			return failed(codecModule().reason);
		std::error_code ec;
		const std::uintmax_t size = std::filesystem::file_size(path, ec);
		if (ec)
			return failed("cannot read " + path + ": " + ec.message());
		if (size > kMaxFileBytes)
			return failed("the file is larger than a PNG frame may be");
		std::vector<unsigned char> bytes(static_cast<size_t>(size));
		std::FILE* file = std::fopen(path.c_str(), "rb");
		if (!file)
			return failed("cannot open " + path);
		const size_t read = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), file);
		std::fclose(file);
		if (read != bytes.size())
			return failed("cannot read all of " + path);
		PngEncoderModule::Decoded decoded;
		std::string reason;
		if (!decode(bytes, kMaxPixels, decoded, reason))
			return failed(reason);
		ImageDescriptor d(decoded.wide ? PixelType::UShort : PixelType::UByte, decoded.width, decoded.height, 1, decoded.channels);
		auto image = MemImage::create(d);
		if (!image || image->elementCount() * (decoded.wide ? 2 : 1) != std::int64_t(decoded.data.size()))
			return failed("the decoded PNG image does not fit its size");
		const std::int64_t pixels = std::int64_t(decoded.width) * decoded.height;
		const int channels = decoded.channels;
		for (std::int64_t k = 0; k < pixels; ++k)
			for (int c = 0; c < channels; ++c)
			{
				// The decoder gives colour channels blue first.
				const int from = channels >= 3 && c < 3 ? 2 - c : c;
				const size_t at = size_t(k) * size_t(channels) + size_t(from);
				double value = decoded.data[at];
				if (decoded.wide)
				{
					std::uint16_t sample = 0;
					std::memcpy(&sample, decoded.data.data() + 2 * at, sizeof(sample));
					value = sample;
				}
				image->setValueAt(k * channels + c, value);
			}
		auto set = std::make_unique<SharedImageSet>();
		set->add(std::move(image));
		set->setName(std::filesystem::path(path).stem().string());
		set->properties().setParam("filename", path);
		return set;
	}
}
