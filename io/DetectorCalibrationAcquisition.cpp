// Computing a detector calibration from acquisitions, and the synthetic acquisition with planted
// defects that checks the computation.
#include "io/DetectorCalibration.h"

#include "host/core/Directory.h"
#include "host/core/Log.h"
#include "host/lib/Random.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* s_category = "CT.Calibration.DetectorCalibration";

		/// acc(p) += frame(p) / n over the frames, in frame order for every pixel (so the result
		/// does not depend on the thread count), for the pixels the mask keeps; then as floats.
		template <class Frames>
		void meanInto(const Frames& frames, std::vector<double>& acc, TypedImage<float>& out, const TypedImage<std::uint8_t>* mask)
		{
			const std::int64_t n = out.elementCount();
			const double count = static_cast<double>(frames.size());
			std::fill(acc.begin(), acc.end(), 0.0);
#pragma omp parallel for schedule(static)
			for (std::int64_t p = 0; p < n; ++p)
			{
				if (mask && (*mask)[p] != 0)
					continue;
				for (const auto& frame : frames)
					acc[static_cast<size_t>(p)] += frame->valueAt(p) / count;
			}
			for (std::int64_t p = 0; p < n; ++p)
				out[p] = static_cast<float>(acc[static_cast<size_t>(p)]);
		}

		std::int64_t nonZero(const TypedImage<std::uint8_t>& mask)
		{
			return std::count_if(mask.data(), mask.data() + mask.elementCount(), [](std::uint8_t v) { return v != 0; });
		}
	}

	void DetectorCalibration::copySeries(Series& target, const std::vector<const MemImage*>& frames)
	{
		target.clear();
		for (const MemImage* frame : frames)
			if (frame)
				target.push_back(frame->clone());
	}

	void DetectorCalibration::setDarkFieldSeries(const std::vector<const MemImage*>& frames) { copySeries(m_darkFieldSeries, frames); }
	void DetectorCalibration::setTransitionSeries(const std::vector<const MemImage*>& frames) { copySeries(m_transitionSeries, frames); }
	void DetectorCalibration::setCollimatorSeries(const std::vector<const MemImage*>& frames) { copySeries(m_collimatorSeries, frames); }

	void DetectorCalibration::addWhiteFieldSeries(const std::vector<const MemImage*>& frames)
	{
		Series series;
		copySeries(series, frames);
		m_whiteFieldSeries.push_back(std::move(series));
	}

	bool DetectorCalibration::acquisitionSizesMatch(int width, int height) const
	{
		auto check = [&](const Series& series, const char* name) {
			for (size_t i = 0; i < series.size(); ++i)
				if (series[i]->width() != width || series[i]->height() != height)
				{
					Log::logLazy(Log::Error, s_category, [&] {
						return std::string("Frame ") + std::to_string(i) + " of the " + name + " series has " + std::to_string(series[i]->width()) + " x " +
							   std::to_string(series[i]->height()) + " pixels, unlike the first dark frame (" + std::to_string(width) + " x " +
							   std::to_string(height) + "); no calibration computed";
					});
					return false;
				}
			return true;
		};
		bool ok = check(m_darkFieldSeries, "dark-field") && check(m_transitionSeries, "transition") && check(m_collimatorSeries, "collimator");
		for (const auto& series : m_whiteFieldSeries)
			ok = ok && check(series, "white-field");
		return ok;
	}

	void DetectorCalibration::calibrate()
	{
		if (m_darkFieldSeries.empty() || m_whiteFieldSeries.empty())
			return;
		const int W = m_darkFieldSeries.front()->width(), H = m_darkFieldSeries.front()->height();
		const std::int64_t n = std::int64_t(W) * H;
		if (n <= 0 || !acquisitionSizesMatch(W, H))
			return;
		for (const auto& series : m_whiteFieldSeries)
			if (series.empty())
			{
				Log::log(Log::Error, s_category, "An empty white-field series; no calibration computed");
				return;
			}
		std::vector<double> acc(static_cast<size_t>(n), 0.0);
		auto F = std::make_unique<TypedImage<float>>(W, H);

		// Switching frames of the transition series, from the mean intensity of each frame.
		int switchOn = -1, switchOff = -1;
		if (!m_transitionSeries.empty())
		{
			std::vector<double> profile;
			double minimum = std::numeric_limits<double>::infinity(), maximum = 0.0;
			for (const auto& frame : m_transitionSeries)
			{
				double sum = 0.0;
				for (std::int64_t p = 0; p < n; ++p)
					sum += frame->valueAt(p);
				profile.push_back(sum / double(n));
				minimum = std::min(minimum, profile.back());
				maximum = std::max(maximum, profile.back());
			}
			bool seenDark = false;
			for (int k = 0; k < static_cast<int>(profile.size()) && switchOff < 0; ++k)
			{
				const double P = profile[static_cast<size_t>(k)];
				if (switchOn < 0)
				{
					if (P < 1.2 * minimum)
						seenDark = true;
					else if (seenDark && P > 0.5 * maximum)
						switchOn = k;
				}
				else if (P < 0.5 * maximum)
					switchOff = k;
			}
		}

		// Collimator shadow: pixels darker than half the mean of the averaged collimator frames.
		m_collimator.reset();
		if (!m_collimatorSeries.empty())
		{
			std::vector<double> A(static_cast<size_t>(n), 0.0);
			for (size_t k = 0; k < m_collimatorSeries.size(); ++k)
				for (std::int64_t p = 0; p < n; ++p)
					A[static_cast<size_t>(p)] = static_cast<float>((A[static_cast<size_t>(p)] * double(k) + m_collimatorSeries[k]->valueAt(p)) / double(k + 1));
			double a = 0.0;
			for (double v : A)
				a += v / double(n);
			m_collimator = std::make_unique<TypedImage<std::uint8_t>>(W, H);
			for (std::int64_t p = 0; p < n; ++p)
				(*m_collimator)[p] = 0.5 * a > A[static_cast<size_t>(p)] ? 1 : 0;
		}

		// Static defects from the dark mean and the mean of the middle exposure level.
		auto mask = std::make_unique<TypedImage<std::uint8_t>>(W, H);
		meanInto(m_darkFieldSeries, acc, *F, nullptr);
		findDefectivePixels(*F, *mask);
		{
			TypedImage<std::uint8_t> second(W, H);
			meanInto(m_whiteFieldSeries[m_whiteFieldSeries.size() / 2], acc, *F, nullptr);
			findDefectivePixels(*F, second);
			for (std::int64_t p = 0; p < n; ++p)
				(*mask)[p] = std::max((*mask)[p], second[p]);
		}
		const std::int64_t D = nonZero(*mask);
		Log::logLazy(Log::Info, s_category, [&] { return std::to_string(D) + " defective pixels"; });

		// Offset and gain maps over the good pixels; defective pixels keep 0.
		meanInto(m_darkFieldSeries, acc, *F, mask.get());
		m_offsetMap = std::move(F);
		m_gainMaps.clear();
		m_meanGains.clear();
		for (const auto& series : m_whiteFieldSeries)
		{
			auto G = std::make_unique<TypedImage<float>>(W, H);
			meanInto(series, acc, *G, mask.get());
			for (std::int64_t p = 0; p < n; ++p)
				if ((*mask)[p] == 0)
				{
					const float g = static_cast<float>(acc[static_cast<size_t>(p)] - (*m_offsetMap)[p]);
					(*G)[p] = double(g) < 1e-4 ? 1.0f : g;
				}
			m_meanGains.push_back(meanOverGoodPixels(*G, mask.get()));
			m_gainMaps.push_back(std::move(G));
		}
		m_width = W;
		m_height = H;
		m_isCalibrated = true;

		if (!m_transitionSeries.empty())
		{
			for (int frame : {switchOn, switchOff})
				if (frame >= 1)
				{
					const int marked = markTemporalDefects(frame, *mask);
					Log::logLazy(Log::Info, s_category,
						[&] { return "Marked " + std::to_string(marked) + " as defective due to abnormal temporal behavior"; });
				}
			Log::logLazy(Log::Info, s_category,
				[&] { return std::to_string(nonZero(*mask)) + " defective pixels (incl. pixels with abnormal temporal behavior)"; });
		}
		m_mask = std::move(mask);
	}

	int DetectorCalibration::markTemporalDefects(int t0, TypedImage<std::uint8_t>& mask) const
	{
		const int frames = static_cast<int>(m_transitionSeries.size());
		const int L = frames > t0 + 15 ? 15 : frames - 1 - t0;
		if (L <= 0)
			return 0;
		const std::int64_t n = mask.elementCount();
		std::vector<std::vector<float>> diff(static_cast<size_t>(L), std::vector<float>(static_cast<size_t>(n), 0.0f));
		std::vector<float> reference(static_cast<size_t>(L), 0.0f);
#pragma omp parallel for schedule(static)
		for (int t = 0; t < L; ++t)
		{
			auto later = m_transitionSeries[static_cast<size_t>(t0 + t)]->clone();
			auto earlier = m_transitionSeries[static_cast<size_t>(t0 + t - 1)]->clone();
			correctImage(*later);
			correctImage(*earlier);
			auto& d = diff[static_cast<size_t>(t)];
			for (std::int64_t p = 0; p < n; ++p)
				if (mask[p] == 0)
					d[static_cast<size_t>(p)] = static_cast<float>(later->valueAt(p)) - static_cast<float>(earlier->valueAt(p));
			// The detector-wide response: a trimmed mean that ignores the extreme quarters.
			std::vector<float> sorted = d;
			std::sort(sorted.begin(), sorted.end());
			const std::int64_t q = n / 4;
			float sum = 0.0f;
			for (std::int64_t i = q; i < n - q; ++i)
				sum += sorted[static_cast<size_t>(i)];
			reference[static_cast<size_t>(t)] = sum / static_cast<float>(n - 2 * q);
		}
		float norm = 0.0f;
		for (float r : reference)
			norm += r * r;
		norm = std::sqrt(norm);
		if (norm > 0.0f)
			for (float& r : reference)
				r /= norm;
		Log::logLazy(Log::Info, s_category, [&] {
			std::ostringstream text;
			text << "Reference profile after X-rays are turned on/off: ";
			text.setf(std::ios::fixed);
			text.precision(4);
			for (float r : reference)
				text << r << ' ';
			return text.str();
		});

		std::atomic<int> marked{0};
#pragma omp parallel
		{
			int local = 0;
#pragma omp for schedule(static)
			for (std::int64_t p = 0; p < n; ++p)
			{
				if (mask[p] != 0)
					continue;
				float pixelNorm = 0.0f;
				for (int t = 0; t < L; ++t)
					pixelNorm += diff[static_cast<size_t>(t)][static_cast<size_t>(p)] * diff[static_cast<size_t>(t)][static_cast<size_t>(p)];
				pixelNorm = std::sqrt(pixelNorm);
				float deviation = 0.0f;
				for (int t = 0; t < L; ++t)
				{
					const float term = std::abs(std::abs(reference[static_cast<size_t>(t)]) - std::abs(diff[static_cast<size_t>(t)][static_cast<size_t>(p)] / pixelNorm));
					if (!std::isnan(term))
						deviation = std::max(deviation, term);
				}
				if (double(deviation) > 0.1)
				{
					mask[p] = 2;
					++local;
				}
			}
			marked += local;
		}
		return marked.load();
	}

	void DetectorCalibration::generateCalibrationSequence(const std::string& folder) { generateCalibrationSequence(folder, SyntheticSequence{}); }

	void DetectorCalibration::generateCalibrationSequence(const std::string& folder, const SyntheticSequence& layout)
	{
		reset();
		const int W = layout.width, H = layout.height;
		const std::int64_t n = std::int64_t(W) * H;
		if (W <= 0 || H <= 0 || layout.frames <= 0)
			return;
		TypedImage<std::uint8_t> reference(W, H);
		const Filesystem::Path dir(folder);
		Filesystem::Directory(dir / "darkfield").create();
		if (!Filesystem::Directory(dir / "whitefield").exists())
		{
			Filesystem::Directory(dir / "whitefield").create();
			Filesystem::Directory(dir / "whitefield" / "01").create();
		}
		Filesystem::Directory(dir / "full_sequence").create();

		auto plant = [&](std::int64_t p) { return p >= 0 && p < n ? (reference[p] = 1, true) : false; };
		Random::Generator random(0);
		// The lag pixels start from the last dark frame before the source comes on.
		std::unique_ptr<MemImage> lastDark;
		for (int i = 0; i < layout.frames; ++i)
		{
			const bool bright = i >= layout.firstBright && i <= layout.lastBright;
			auto frame = std::make_unique<TypedImage<std::uint16_t>>(W, H);
			for (std::int64_t p = 0; p < n; ++p)
				(*frame)[p] = static_cast<std::uint16_t>(std::max(0.0, random.getNormal(bright ? layout.brightLevel : layout.darkLevel, layout.noise)));
			for (std::int64_t p = layout.deadColumn; layout.deadColumn >= 0 && layout.deadColumn < W && p < n; p += W)
				plant(p) && ((*frame)[p] = 0);
			plant(layout.deadPixel) && ((*frame)[layout.deadPixel] = 0);
			const int k = i - layout.firstBright;
			if (k >= 0 && k <= 5 && lastDark)
				for (std::int64_t p = layout.lagPixel; p < layout.lagPixel + 5; ++p)
					if (plant(p))
						(*frame)[p] = static_cast<std::uint16_t>(lastDark->valueAt(p) * (1.0 - k / 5.0) + (*frame)[p] * (k / 5.0));
			if (i >= layout.firstBright + layout.gainStep)
				for (std::int64_t p = layout.gainPixel; p <= layout.gainPixel + 10; ++p)
					if (plant(p))
						(*frame)[p] = static_cast<std::uint16_t>(std::min(65535.0, (*frame)[p] * layout.gainFactor));
			char name[32];
			std::snprintf(name, sizeof(name), "frame%03d.raw", i);
			frame->save((bright ? dir / "whitefield" / "01" : dir / "darkfield") / name);
			frame->save(dir / "full_sequence" / name);
			if (i == layout.firstBright - 1)
				lastDark = frame->clone();
		}
		reference.save(dir / "mask_reference.raw");
	}
}
