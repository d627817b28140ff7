#include "io/DetectorCalibration.h"

#include "host/core/AtomicFile.h"
#include "host/core/Directory.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>
#include <limits>
#include <numeric>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* s_category = "CT.Calibration.DetectorCalibration";
		// Two digits in the file names, so at most 100 maps.
		constexpr int s_maxMaps = 99;
		// Beyond this a "width" or "height" from a parameter file is no detector.
		constexpr int s_maxMapSide = 1 << 15;

		std::string gainMapName(int index)
		{
			char name[32];
			std::snprintf(name, sizeof(name), "gainMean_%02d.raw", index);
			return name;
		}

		void warnWrongSize(const std::string& fileName)
		{
			Log::logLazy(Log::Warning, s_category, [&] { return "Could not load calibration file " + fileName + " due to wrong size"; });
		}

		/// A map file opened as a regular file (a FIFO would block the reader); false, warned
		/// with the reason unless the file does not exist (maps are optional).
		bool openMap(InputFile& file, const std::string& fileName)
		{
			std::string reason;
			if (file.open(fileName, &reason))
				return true;
			std::error_code ec;
			if (std::filesystem::exists(std::filesystem::symlink_status(fileName, ec)))
				Log::logLazy(Log::Warning, s_category, [&] { return "Could not load calibration file " + fileName + ": " + reason; });
			return false;
		}

		/// The first `bytes` of the file into `p`; false, warned with the reason, when fewer come.
		bool readMap(const InputFile& file, void* p, std::uint64_t bytes, const std::string& fileName)
		{
			size_t got = 0;
			std::string reason;
			if (file.readAt(p, size_t(bytes), 0, got, &reason) && got == bytes)
				return true;
			if (reason.empty())
				reason = "it ended after " + std::to_string(got) + " of " + std::to_string(bytes) + " bytes";
			Log::logLazy(Log::Warning, s_category, [&] { return "Could not load calibration file " + fileName + ": " + reason; });
			return false;
		}

		template <class T>
		void writeBack(MemImage& image, std::int64_t n, const std::vector<float>& values, double limit, double saturated)
		{
			T* out = static_cast<T*>(image.rawData());
			for (std::int64_t p = 0; p < n; ++p)
			{
				const float v = values[static_cast<size_t>(p)];
				out[p] = (std::isnan(v) || v >= limit) ? static_cast<T>(saturated) : v > 0 ? static_cast<T>(v) : T(0);
			}
		}
	}

	DetectorCalibration::DetectorCalibration() { reset(); }

	DetectorCalibration::~DetectorCalibration() = default;

	void DetectorCalibration::reset()
	{
		m_offsetMap.reset();
		m_mask.reset();
		m_collimator.reset();
		m_gainMaps.clear();
		m_meanGains.clear();
		m_darkFieldSeries.clear();
		m_transitionSeries.clear();
		m_whiteFieldSeries.clear();
		m_collimatorSeries.clear();
		m_depth = -1;
		m_width = m_height = 0;
		m_path.clear();
		m_isCalibrated = false;
	}

	void DetectorCalibration::configure(const Properties* properties)
	{
		if (!properties)
			return;
		std::string path;
		int maps = 0, width = 0, height = 0, depth = -1;
		properties->param("path", path);
		properties->param("maps", maps);
		properties->param("width", width);
		properties->param("height", height);
		properties->param("depth", depth);
		properties->param("darkFile", m_darkFile);
		properties->param("gainFile", m_gainFile);
		properties->param("maskFile", m_maskFile);
		properties->param("waterPreCorrectCoeffs", m_waterPreCorrectCoeffs);
		if (!m_darkFile.empty() && !m_gainFile.empty() && maps == 0)
			maps = 1;
		loadCalibration(path, width, height, maps);
		m_path = path;
		m_depth = depth;
	}

	void DetectorCalibration::configuration(Properties* properties) const
	{
		if (!properties || !m_isCalibrated)
			return;
		properties->setParam("path", m_path);
		properties->setParam("maps", static_cast<std::uint64_t>(m_meanGains.size()));
		properties->setParam("width", m_width);
		properties->setParam("height", m_height);
		properties->setParam("depth", m_depth);
		if (!m_darkFile.empty())
			properties->setParam("darkFile", m_darkFile);
		if (!m_gainFile.empty())
			properties->setParam("gainFile", m_gainFile);
		if (!m_maskFile.empty())
			properties->setParam("maskFile", m_maskFile);
		if (!m_waterPreCorrectCoeffs.empty())
			properties->setParam("waterPreCorrectCoeffs", m_waterPreCorrectCoeffs);
	}

	std::vector<const TypedImage<float>*> DetectorCalibration::gainMaps() const
	{
		std::vector<const TypedImage<float>*> maps;
		for (const auto& map : m_gainMaps)
			maps.push_back(map.get());
		return maps;
	}

	bool DetectorCalibration::loadFloat(TypedImage<float>& image, const char* fileName)
	{
		InputFile file;
		if (!openMap(file, fileName))
			return false;
		const std::uint64_t bytes = std::uint64_t(image.byteSize());
		if (bytes == file.size())
			return readMap(file, image.data(), bytes, fileName);
		if (bytes == 2 * file.size())
		{
			std::vector<std::uint16_t> raw(size_t(image.elementCount()));
			if (!readMap(file, raw.data(), raw.size() * sizeof(std::uint16_t), fileName))
				return false;
			std::copy(raw.begin(), raw.end(), image.data());
			return true;
		}
		warnWrongSize(fileName);
		return false;
	}

	std::unique_ptr<TypedImage<float>> DetectorCalibration::loadFloatMap(const std::string& fileName, int width, int height)
	{
		InputFile file;
		if (!openMap(file, fileName))
			return nullptr;
		const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
		if (file.size() != 4 * pixels && file.size() != 2 * pixels)
		{
			warnWrongSize(fileName);
			return nullptr;
		}
		auto map = std::make_unique<TypedImage<float>>(width, height);
		return loadFloat(*map, fileName.c_str()) ? std::move(map) : nullptr;
	}

	std::unique_ptr<TypedImage<std::uint8_t>> DetectorCalibration::loadByteMap(const std::string& fileName, int width, int height)
	{
		InputFile file;
		if (!openMap(file, fileName))
			return nullptr;
		if (file.size() != std::uint64_t(width) * std::uint64_t(height))
		{
			warnWrongSize(fileName);
			return nullptr;
		}
		auto map = std::make_unique<TypedImage<std::uint8_t>>(width, height);
		return readMap(file, map->data(), file.size(), fileName) ? std::move(map) : nullptr;
	}

	float DetectorCalibration::meanOverGoodPixels(const TypedImage<float>& map, const TypedImage<std::uint8_t>* mask)
	{
		const std::int64_t n = map.elementCount();
		std::int64_t good = n;
		if (mask)
			good -= std::count_if(mask->data(), mask->data() + n, [](std::uint8_t m) { return m != 0; });
		if (good <= 0)
			return 0.0f;
		const double s = std::sqrt(static_cast<double>(good));
		double sum = 0.0;
		for (std::int64_t p = 0; p < n; ++p)
			if (!mask || (*mask)[p] == 0)
				sum += map[p] / s;
		return static_cast<float>(sum / s);
	}

	void DetectorCalibration::loadCalibration(const std::string& folder, int width, int height, int maps)
	{
		reset();
		if (maps < 0 || maps > s_maxMaps)
		{
			Log::logLazy(Log::Error, s_category, [&] { return "Invalid number of gain maps " + std::to_string(maps) + ": expected 0 to 99"; });
			return;
		}
		if (width <= 0 || height <= 0 || width > s_maxMapSide || height > s_maxMapSide)
		{
			Log::logLazy(Log::Error, s_category,
				[&] { return "Invalid calibration map size " + std::to_string(width) + " x " + std::to_string(height); });
			return;
		}
		const Filesystem::Path dir(folder);
		m_mask = loadByteMap(m_maskFile.empty() ? (dir / "mask.raw").string() : m_maskFile, width, height);
		m_collimator = loadByteMap((dir / "collimator.raw").string(), width, height);
		const std::string offsetFile = m_darkFile.empty() ? (dir / "offsetMean.raw").string() : m_darkFile;
		m_offsetMap = loadFloatMap(offsetFile, width, height);
		// Frames are corrected with the offset and all gain maps or not at all: a map that does not
		// load leaves them uncorrected, which the user must learn.
		if (!m_offsetMap && maps > 0)
			Log::logLazy(Log::Error, s_category, [&] { return "Could not load the offset map " + offsetFile + ": frames are loaded without offset and gain correction"; });

		std::vector<std::unique_ptr<TypedImage<float>>> gains;
		bool complete = true;
		for (int i = 0; i < maps; ++i)
		{
			const std::string file = (!m_gainFile.empty() && i == maps - 1) ? m_gainFile : (dir / gainMapName(i)).string();
			gains.push_back(loadFloatMap(file, width, height));
			if (!gains.back())
				Log::logLazy(Log::Error, s_category, [&] {
					return "Could not load the gain map " + file + ": the calibration in " + folder + " is not used, frames are loaded without offset and gain correction";
				});
			complete = complete && gains.back();
		}
		if (!complete)
			return;
		m_gainMaps = std::move(gains);
		m_meanGains.resize(m_gainMaps.size());
#pragma omp parallel for schedule(static)
		for (int i = 0; i < maps; ++i)
			m_meanGains[static_cast<size_t>(i)] = meanOverGoodPixels(*m_gainMaps[static_cast<size_t>(i)], m_mask.get());
		m_width = width;
		m_height = height;
		m_isCalibrated = true;
	}

	bool DetectorCalibration::saveCalibration(const std::string& folder) const
	{
		if (!m_isCalibrated)
			return false;
		const Filesystem::Path dir(folder);
		if (!Filesystem::Directory(dir).createRecursive())
		{
			Log::logLazy(Log::Error, s_category, [&] { return "Could not create the calibration folder " + folder; });
			return false;
		}
		bool ok = true;
		auto write = [&](const MemImage* image, const char* name) {
			if (image && !image->save(dir / name))
			{
				Log::logLazy(Log::Error, s_category, [&] { return "Could not write calibration file " + (dir / name).string(); });
				ok = false;
			}
		};
		write(m_offsetMap.get(), "offsetMean.raw");
		write(m_mask.get(), "mask.raw");
		write(m_collimator.get(), "collimator.raw");
		std::vector<size_t> order(m_gainMaps.size());
		std::iota(order.begin(), order.end(), size_t(0));
		std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return double(m_meanGains[a]) > double(m_meanGains[b]); });
		for (size_t k = 0; k < order.size(); ++k)
			write(m_gainMaps[order[k]].get(), gainMapName(static_cast<int>(k)).c_str());
		return ok;
	}

	float DetectorCalibration::correctValue(std::int64_t p, float x) const
	{
		const int K = static_cast<int>(m_gainMaps.size());
		int lower = -1, upper = -1;
		float lowerDistance = std::numeric_limits<float>::infinity(), upperDistance = lowerDistance;
		for (int k = 0; k < K; ++k)
		{
			const float g = (*m_gainMaps[static_cast<size_t>(k)])[p];
			if (x - g >= 0.0f && x - g < lowerDistance)
				lowerDistance = x - g, lower = k;
			if (g - x >= 0.0f && g - x < upperDistance)
				upperDistance = g - x, upper = k;
		}
		auto single = [&](int k) {
			const float g = (*m_gainMaps[static_cast<size_t>(k)])[p];
			const float m = m_meanGains[static_cast<size_t>(k)];
			return double(g) < 1e-10 ? x * m : m / g * x;
		};
		if (lower < 0)
			return single(0);
		if (upper < 0)
			return single(K - 1);
		if (lower == upper)
			return single(lower);
		const float e = (*m_gainMaps[static_cast<size_t>(lower)])[p], f = (*m_gainMaps[static_cast<size_t>(upper)])[p];
		const float ml = m_meanGains[static_cast<size_t>(lower)], mu = m_meanGains[static_cast<size_t>(upper)];
		const float d = f - e;
		if (std::abs(d) > 0.0f && f > 0.0f && e > 0.0f)
			return x * ((f - x) / d * ml / e + (x - e) / d * mu / f);
		if (f > 0.0f)
			return mu / f * x;
		if (e > 0.0f)
			return ml / e * x;
		return x;
	}

	void DetectorCalibration::correctImage(MemImage& image) const
	{
		if (!m_isCalibrated)
			return;
		if (m_gainMaps.empty())
		{
			Log::log(Log::Warning, s_category, "Cannot correct an image without gain maps");
			return;
		}
		if (image.width() != m_width || image.height() != m_height)
		{
			Log::logLazy(Log::Warning, s_category, [&] {
				return "Cannot correct an image of " + std::to_string(image.width()) + " x " + std::to_string(image.height()) +
					   " pixels with calibration maps of " + std::to_string(m_width) + " x " + std::to_string(m_height);
			});
			return;
		}
		const PixelType type = image.pixelType();
		if (type != PixelType::UByte && type != PixelType::UShort && type != PixelType::UInt && type != PixelType::Float)
		{
			Log::log(Log::Warning, s_category, "Data type of input image not supported.");
			return;
		}
		const std::int64_t n = std::int64_t(m_width) * m_height;
		std::vector<float> values(static_cast<size_t>(n));
		for (std::int64_t p = 0; p < n; ++p)
		{
			const float offset = m_offsetMap ? (*m_offsetMap)[p] : 0.0f;
			values[static_cast<size_t>(p)] = correctValue(p, static_cast<float>(image.valueAt(p)) - offset);
		}
		switch (type)
		{
		case PixelType::UByte: writeBack<std::uint8_t>(image, n, values, 255.0, 255.0); break;
		case PixelType::UShort: writeBack<std::uint16_t>(image, n, values, 65535.0, 65535.0); break;
		case PixelType::UInt: writeBack<std::uint32_t>(image, n, values, 4294967296.0, 4294967295.0); break;
		default: std::copy(values.begin(), values.end(), static_cast<float*>(image.rawData())); break;
		}
	}

	bool DetectorCalibration::findDefectivePixels(const TypedImage<float>& image, TypedImage<std::uint8_t>& mask)
	{
		if (mask.width() != image.width() || mask.height() != image.height())
			return false;
		const int width = image.width(), height = image.height();
		const std::int64_t n = std::int64_t(width) * height;
		std::fill(mask.data(), mask.data() + n, std::uint8_t(0));
		if (n == 0)
			return true;
		double sum = 0.0, max = 0.0;
		for (std::int64_t p = 0; p < n; ++p)
		{
			sum += image[p] / double(width);
			max = std::max(max, double(image[p]));
		}
		// Without a positive maximum there is no histogram scale and nothing to compare with.
		if (!(max > 0.0) || !std::isfinite(max))
			return true;
		const double mean = sum / height;
		double squares = 0.0;
		for (std::int64_t p = 0; p < n; ++p)
			squares += (image[p] - mean) * (image[p] - mean);
		const double sigma = std::sqrt(squares / double(n));

		std::vector<std::int64_t> histogram(500, 0);
		auto bin = [&](double v) { return static_cast<int>(std::clamp(std::round(v / max * 499.0), 0.0, 499.0)); };
		for (std::int64_t p = 0; p < n; ++p)
			if (std::isfinite(image[p]))
				++histogram[static_cast<size_t>(bin(image[p]))];
		const int peak = static_cast<int>(std::max_element(histogram.begin(), histogram.end()) - histogram.begin());
		int w = static_cast<int>(std::round(4.0 * sigma / max * 500.0));
		if (w <= 1)
			w = 1;
		int low = 0;
		for (int b = peak - w; b >= 0; --b)
			if (histogram[static_cast<size_t>(b)] <= 19)
			{
				low = b;
				break;
			}
		int high = 500;
		for (int b = peak + w; b <= 499; ++b)
			if (histogram[static_cast<size_t>(b)] <= 19)
			{
				high = b == 499 ? 500 : b;
				break;
			}
		const double lowValue = low * max / 499.0, highValue = high * max / 499.0;
		for (std::int64_t p = 0; p < n; ++p)
		{
			const double v = image[p];
			mask[p] = (!std::isfinite(v) || v < lowValue || v > highValue) ? 1 : 0;
		}
		return true;
	}
}
